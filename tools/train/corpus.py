"""Sentences and word lists for synthetic training speech.

The text comes from Debian packages (the `fortunes` cookies, the example
sentences of WordNet's glosses, the prose of README files under
/usr/share/doc, the `wamerican` word list) plus everyday dictation made from
templates (dictation.py), and is normalised to what a dictation app should type: sentence
case, words made of letters and apostrophes, and only the punctuation marks
". , ?". Common words are lower-cased; a word keeps its capital only where the
dictionary knows it as a name (so "paris" comes out as "Paris"), plus the
pronoun "I" and its contractions.

Sentences are split into training and held-out sets by a hash of their
normalised text, so the split does not depend on file order.
"""

from __future__ import annotations

import glob
import gzip
import hashlib
import os
import random
import re

import dictation

FORTUNE_DIR = "/usr/share/games/fortunes"
DICTIONARY = "/usr/share/dict/american-english"
WORDNET_DIR = "/usr/share/wordnet"
DOC_DIR = "/usr/share/doc"
TESTSET_TEXTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "models", "testset")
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
    """The fortune sentences, split into (training, held out)."""
    return _split(sentences(dictionary))


def _split(items: list[str]) -> tuple[list[str], list[str]]:
    train, held = [], []
    blocked = testset_keys()
    for s in items:
        if is_held_out(s):
            held.append(s)
        elif words_key(s) not in blocked:
            train.append(s)
    return train, held


def testset_keys(folder: str = TESTSET_TEXTS) -> set[str]:
    """The word keys of every committed test text, which training never uses
    (whatever their hash says: older test sets were made under other rules)."""
    keys: set[str] = set()
    for path in glob.glob(os.path.join(folder, "*.tsv")) + glob.glob(os.path.join(folder, "*.txt")):
        if os.path.basename(path) == "voices.tsv":
            continue
        with open(path, encoding="utf-8") as f:
            for line in f:
                text = line.rstrip("\n").split("\t")[-1]
                for sentence in _SENTENCE_END.split(text):
                    if sentence.strip():
                        keys.add(words_key(sentence))
    return keys


def _unique(texts, dictionary: Dictionary) -> list[str]:
    seen: set[str] = set()
    out: list[str] = []
    for raw in texts:
        s = normalise(raw, dictionary)
        if s is None:
            continue
        key = words_key(s)
        if key not in seen:
            seen.add(key)
            out.append(s)
    return out


_QUOTED = re.compile(r'"([^"]+)"')


def wordnet_examples(dictionary: Dictionary) -> list[str]:
    """The example sentences quoted in WordNet's glosses ("she sighed sadly")."""
    def raw():
        for pos in ("noun", "verb", "adj", "adv"):
            path = os.path.join(WORDNET_DIR, "data." + pos)
            if not os.path.exists(path):
                continue
            with open(path, encoding="utf-8", errors="ignore") as f:
                for line in f:
                    if line.startswith("  ") or "|" not in line:
                        continue
                    yield from _QUOTED.findall(line.split("|", 1)[1])
    return _unique(raw(), dictionary)


def doc_prose(dictionary: Dictionary) -> list[str]:
    """Sentences of README files under /usr/share/doc (plain or gzipped)."""
    def raw():
        for path in sorted(glob.glob(os.path.join(DOC_DIR, "*", "README*"))):
            opener = gzip.open if path.endswith(".gz") else open
            try:
                with opener(path, "rt", encoding="utf-8", errors="ignore") as f:
                    text = f.read(200_000)
            except OSError:
                continue
            for paragraph in re.split(r"\n\s*\n", text):
                if re.search(r"^\s*([-*#=>|$]|\d+\.)", paragraph, re.M):
                    continue   # lists, headings, quotes, shell lines
                joined = " ".join(paragraph.split())
                yield from _SENTENCE_END.split(joined)
    return _unique(raw(), dictionary)


class Texts:
    """Every source of training or held-out text, drawn by share.

    Shares are of utterances: fortune cookies, WordNet's example sentences,
    README prose, everyday dictation from templates and runs of dictionary
    words. A template sentence whose hash marks it held out is drawn again,
    so training and held-out texts never meet."""

    SHARES = {"fortune": 0.30, "wordnet": 0.22, "doc": 0.06, "dictation": 0.34, "words": 0.08}

    def __init__(self, held_out: bool, dictionary: Dictionary | None = None):
        d = dictionary or Dictionary()
        self.dictionary = d
        self.held_out = held_out
        pick = 1 if held_out else 0
        self.pools = {
            "fortune": split_sentences(d)[pick],
            "wordnet": _split(wordnet_examples(d))[pick],
            "doc": _split(doc_prose(d))[pick],
        }
        self.blocked = testset_keys()
        self.filler = dictation.Filler(d.lower_words)
        self.vocabulary = word_vocabulary(d)

    def kinds(self) -> list[str]:
        return [k for k in self.SHARES if k not in self.pools or self.pools[k]]

    def draw(self, rng: random.Random, kind: str | None = None) -> tuple[str, str]:
        """(kind, text); kind is drawn by share unless given."""
        if kind is None:
            kinds = self.kinds()
            kind = rng.choices(kinds, weights=[self.SHARES[k] for k in kinds])[0]
        if kind == "words":
            if self.held_out:
                kind = "dictation"
            else:
                return kind, word_list_sentence(rng, self.dictionary, self.vocabulary)
        if kind == "dictation":
            for _ in range(1000):
                text = self.filler.sentence(rng)
                if is_held_out(text) == self.held_out and (self.held_out or words_key(text) not in self.blocked):
                    return kind, text
            raise RuntimeError("no dictation sentence on this side of the split")
        return kind, rng.choice(self.pools[kind])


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
    texts = Texts(held_out=False)
    for name, pool in texts.pools.items():
        print(f"{name}: {len(pool)} training sentences")
    rng = random.Random(1)
    for _ in range(40):
        print("  %-10s %s" % texts.draw(rng))
