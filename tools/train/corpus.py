"""Sentences and word lists for synthetic training speech.

The text comes from Debian packages (the `fortunes` cookies and the `wamerican`
word list) and is normalised to what a dictation app should type: sentence
case, words made of letters and apostrophes, and only the punctuation marks
". , ?". Common words are lower-cased; a word keeps its capital only where the
dictionary knows it as a name (so "paris" comes out as "Paris"), plus the
pronoun "I" and its contractions.

Sentences are split into training and held-out sets by a hash of their
normalised text, so the split does not depend on file order.
"""

from __future__ import annotations

import hashlib
import os
import random
import re

FORTUNE_DIR = "/usr/share/games/fortunes"
DICTIONARY = "/usr/share/dict/american-english"
# Fortune files that are pictures or code rather than prose.
SKIPPED_FORTUNE_FILES = {"ascii-art", "perl", "translate-me"}

MIN_WORDS = 3
MAX_WORDS = 24
HELD_OUT_PERCENT = 4

_WORD = re.compile(r"^[A-Za-z]+(?:'[A-Za-z]+)*$")
_PRONOUN_I = re.compile(r"^i(?:'(?:m|ll|d|ve))?$")


class Dictionary:
    """Spelling knowledge from the word list: which words are names."""

    def __init__(self, path: str = DICTIONARY):
        lower: set[str] = set()
        capital: set[str] = set()
        with open(path, encoding="utf-8", errors="ignore") as f:
            for line in f:
                w = line.strip()
                if w.endswith("'s"):
                    w = w[:-2]
                if not w or not _WORD.match(w):
                    continue
                (capital if w[0].isupper() else lower).add(w)
        self.lower_words = lower
        self.names = {w.lower(): w for w in sorted(capital) if w.lower() not in lower}

    def cased(self, word: str, capitalised_in_source: bool) -> str:
        low = word.lower()
        if _PRONOUN_I.match(low):
            return "I" + low[1:]
        stem = low[:-2] if low.endswith("'s") else low
        if stem in self.names:
            name = self.names[stem]
            return name + low[len(stem):]
        if stem in self.lower_words:
            return low
        # Unknown to the dictionary: trust the source's capital only when it
        # was not shouting in all capitals.
        if capitalised_in_source and not word.isupper():
            return low[0].upper() + low[1:]
        return low


def _fortune_entries():
    for name in sorted(os.listdir(FORTUNE_DIR)):
        path = os.path.join(FORTUNE_DIR, name)
        if "." in name or name in SKIPPED_FORTUNE_FILES or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="ignore") as f:
            text = f.read()
        for entry in text.split("\n%\n"):
            lines = [ln for ln in entry.split("\n") if not ln.strip().startswith("--")]
            yield " ".join(ln.strip() for ln in lines)


_SENTENCE_END = re.compile(r"(?<=[.?!])\s+")


def normalise(raw: str, dictionary: Dictionary) -> str | None:
    """Returns the sentence as a dictation app would type it, or None when it
    holds something the voice would read differently from its spelling
    (digits, symbols, abbreviations) or is too short or long."""
    s = raw.strip()
    s = s.replace("\u2019", "'").replace("`", "'")
    s = re.sub(r"\s+--\s+|\s+-\s+|--", ", ", s)
    s = re.sub(r"[\"()\[\]{}]", " ", s)
    s = re.sub(r"''+", " ", s)
    s = s.replace("!", ".").replace(";", ",").replace(":", ",")
    s = re.sub(r"(?<=\w)-(?=\w)", " ", s)
    s = re.sub(r"\s+", " ", s).strip()
    if not s or re.search(r"[^A-Za-z' .,?]", s):
        return None
    if s[-1] not in ".?":
        if s[-1] == ",":
            s = s[:-1]
        s += "."
    # One sentence-final mark and no other full stops: inner full stops are
    # abbreviations or initials, which a voice reads unlike their spelling.
    body, end = s[:-1].rstrip(" .,"), s[-1]
    if "." in body or "?" in body:
        return None
    words_out = []
    for chunk in body.split(" "):
        comma = chunk.endswith(",")
        word = chunk.rstrip(",").strip("'")
        if not word:
            if comma and words_out and not words_out[-1].endswith(","):
                words_out[-1] += ","
            continue
        if not _WORD.match(word) or (len(word) == 1 and word not in "aAI"):
            return None
        w = dictionary.cased(word, word[0].isupper())
        words_out.append(w + ("," if comma else ""))
    if words_out and words_out[-1].endswith(","):
        words_out[-1] = words_out[-1][:-1]
    n = len(words_out)
    if n < MIN_WORDS or n > MAX_WORDS:
        return None
    if len([w for w in words_out if w.strip(",") == w.strip(",").upper() and len(w.strip(",")) > 1]) > 0:
        # Leftover acronyms (the name list spells some in capitals).
        return None
    first = words_out[0]
    words_out[0] = first[0].upper() + first[1:]
    text = " ".join(words_out) + end
    return text


def words_of(text: str) -> list[str]:
    """The words of a text for error counting: lower case, no punctuation."""
    return re.sub(r"[^a-z' ]", " ", text.lower()).split()


def is_held_out(text: str) -> bool:
    digest = hashlib.sha1(words_key(text).encode()).digest()
    return digest[0] * 100 // 256 < HELD_OUT_PERCENT


def words_key(text: str) -> str:
    return " ".join(words_of(text))


def sentences(dictionary: Dictionary) -> list[str]:
    """All usable sentences, deduplicated by their words, in a fixed order."""
    seen: set[str] = set()
    out: list[str] = []
    for entry in _fortune_entries():
        for raw in _SENTENCE_END.split(entry):
            s = normalise(raw, dictionary)
            if s is None:
                continue
            key = words_key(s)
            if key in seen:
                continue
            seen.add(key)
            out.append(s)
    return out


def split_sentences(dictionary: Dictionary) -> tuple[list[str], list[str]]:
    train, held = [], []
    for s in sentences(dictionary):
        (held if is_held_out(s) else train).append(s)
    return train, held


def word_list_sentence(rng: random.Random, dictionary: Dictionary, vocabulary: list[str]) -> str:
    """A short run of dictionary words, typed as one sentence."""
    n = rng.randint(2, 6)
    words = [rng.choice(vocabulary) for _ in range(n)]
    text = " ".join(dictionary.cased(w, False) for w in words)
    return text[0].upper() + text[1:] + "."


def word_vocabulary(dictionary: Dictionary) -> list[str]:
    """Plain lower-case dictionary words that a voice reads as spelled."""
    return sorted(w for w in dictionary.lower_words if 2 <= len(w) <= 12 and "'" not in w)


if __name__ == "__main__":
    d = Dictionary()
    tr, ho = split_sentences(d)
    print(len(tr), "training sentences,", len(ho), "held out")
    rng = random.Random(1)
    for s in rng.sample(tr, 25):
        print(" ", s)
