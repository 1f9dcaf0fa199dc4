"""Everyday dictation: short messages, e-mails, notes, reminders and commands
made from templates with random names, days, times, numbers and places.

The model types what a dictation user would want for spoken text in the
project's conventions: numbers, dates and times are written as words ("at half
past three", "on the twenty first of May"), only ". , ?" as punctuation.
Every sentence is determined by the random generator it is given.
"""

from __future__ import annotations

import random
import re

_UNITS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
          "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen",
          "nineteen"]
_TENS = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"]
_ORDINAL_UNITS = ["zeroth", "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth",
                  "ninth", "tenth", "eleventh", "twelfth", "thirteenth", "fourteenth", "fifteenth",
                  "sixteenth", "seventeenth", "eighteenth", "nineteenth"]
_ORDINAL_TENS = {20: "twentieth", 30: "thirtieth"}


def number_words(n: int) -> str:
    """0 <= n < 1,000,000 in words, as people read them aloud (no "and")."""
    if n < 0 or n >= 1_000_000:
        raise ValueError(n)
    if n < 20:
        return _UNITS[n]
    if n < 100:
        return _TENS[n // 10] + ("" if n % 10 == 0 else " " + _UNITS[n % 10])
    if n < 1000:
        rest = n % 100
        return _UNITS[n // 100] + " hundred" + ("" if rest == 0 else " " + number_words(rest))
    rest = n % 1000
    return number_words(n // 1000) + " thousand" + ("" if rest == 0 else " " + number_words(rest))


def ordinal_words(n: int) -> str:
    """1 <= n <= 31 as an ordinal in words."""
    if n < 20:
        return _ORDINAL_UNITS[n]
    if n % 10 == 0:
        return _ORDINAL_TENS[n]
    return _TENS[n // 10] + " " + _ORDINAL_UNITS[n % 10]


DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December"]
RELATIVE_DAYS = ["today", "tomorrow", "tonight", "this morning", "this afternoon", "this evening",
                 "next week", "on the weekend", "later today", "the day after tomorrow"]
PLACES = ["the office", "the station", "the airport", "the library", "the gym", "the park", "home",
          "the cafe", "the hospital", "the school", "the bank", "the post office", "the supermarket",
          "the pharmacy", "the garage", "the hotel", "the restaurant", "the meeting room", "the lab",
          "the front desk", "the city centre", "the bus stop", "the museum", "the market"]
THINGS = ["the report", "the slides", "the invoice", "the contract", "the photos", "the tickets",
          "the keys", "the budget", "the schedule", "the agenda", "the minutes", "the draft",
          "the receipts", "the quote", "the notes", "the package", "the laptop", "the charger",
          "the forms", "the list", "the plan", "the figures", "the letter", "the presentation",
          "the spreadsheet", "the documents", "the samples", "the manual", "the design", "the order"]
FOODS = ["milk", "bread", "eggs", "butter", "cheese", "apples", "bananas", "rice", "pasta", "coffee",
         "tea", "tomatoes", "onions", "potatoes", "chicken", "fish", "orange juice", "yoghurt",
         "carrots", "lettuce", "olive oil", "flour", "sugar", "salt", "pepper", "lemons", "grapes",
         "cereal", "honey", "beans", "soup", "washing up liquid", "toilet paper", "soap"]
EVENTS = ["the meeting", "the call", "the appointment", "the interview", "the dentist", "lunch",
          "dinner", "the review", "the workshop", "the training", "the party", "the match",
          "the concert", "the flight", "the train", "the delivery", "the inspection", "the class",
          "the doctor's appointment", "the team meeting", "the conference call", "the viewing"]
FEELINGS = ["great", "fine", "tired", "busy", "happy", "sorry", "glad", "excited", "worried",
            "relieved", "grateful", "late", "ready", "sure", "free"]
ROLES = ["my manager", "the client", "the landlord", "my sister", "my brother", "my mother",
         "my father", "the teacher", "the team", "the doctor", "our neighbour", "the plumber",
         "the driver", "my colleague", "the new intern", "the supplier", "the kids", "my wife",
         "my husband", "my friend", "the reception", "the support team", "the accountant"]
ACTIONS = ["call", "email", "text", "remind", "ask", "tell", "thank", "meet", "visit", "pay",
           "invite", "help", "check with", "write to", "pick up"]
VERBS_DO = ["book", "cancel", "confirm", "check", "send", "print", "sign", "review", "update",
            "finish", "fix", "order", "return", "renew", "share", "submit", "clean", "pack",
            "prepare", "change", "move", "rebook", "reschedule", "pay for", "look at"]
COMMANDS = ["new line", "new paragraph", "full stop", "comma", "question mark", "delete that",
            "undo that", "select all", "scratch that"]
APPS = ["the calendar", "my email", "the browser", "the music", "the timer", "the alarm", "the lights",
        "the heating", "the radio", "the television", "the camera", "the notes", "the map"]
WEATHER = ["sunny", "cold", "warm", "windy", "rainy", "cloudy", "foggy", "hot", "freezing", "wet"]
COLOURS = ["red", "blue", "green", "black", "white", "grey", "yellow", "brown", "orange", "purple"]


def time_words(rng: random.Random) -> str:
    h = rng.randint(1, 12)
    m = rng.choice([0, 0, 0, 15, 30, 45, 5, 10, 20, 25, 35, 40, 50, 55])
    hour = number_words(h)
    style = rng.random()
    if m == 0:
        return rng.choice([f"{hour} o'clock", hour, f"{hour} in the morning", f"{hour} in the afternoon",
                           f"{hour} in the evening", f"{hour} sharp"])
    if style < 0.4:
        named = {15: "quarter past", 30: "half past", 45: "quarter to"}
        if m in named:
            target = h % 12 + 1 if m == 45 else h
            return f"{named[m]} {number_words(target)}"
        if m < 30:
            return f"{number_words(m)} past {hour}"
        return f"{number_words(60 - m)} to {number_words(h % 12 + 1)}"
    minutes = f"oh {number_words(m)}" if m < 10 else number_words(m)
    return f"{hour} {minutes}"


def date_words(rng: random.Random) -> str:
    month = rng.choice(MONTHS)
    day = ordinal_words(rng.randint(1, 28))
    return rng.choice([f"the {day} of {month}", f"{month} the {day}", f"{rng.choice(DAYS)} the {day}",
                       f"{rng.choice(DAYS)}", f"next {rng.choice(DAYS)}", f"{month} {day}"])


def amount_words(rng: random.Random) -> str:
    kind = rng.random()
    if kind < 0.35:
        n = rng.choice([rng.randint(2, 20), rng.randint(20, 100), rng.randint(100, 2000)])
        return f"{number_words(n)} {rng.choice(['dollars', 'pounds', 'euros'])}"
    if kind < 0.6:
        return f"{number_words(rng.randint(2, 60))} {rng.choice(['minutes', 'hours', 'days', 'weeks'])}"
    if kind < 0.8:
        return f"{number_words(rng.randint(2, 500))} {rng.choice(['people', 'copies', 'pages', 'boxes', 'items', 'tickets', 'chairs'])}"
    return f"{number_words(rng.randint(1, 100))} percent"


def phone_words(rng: random.Random) -> str:
    digits = [rng.choice(["oh", "zero", "one", "two", "three", "four", "five", "six", "seven", "eight",
                          "nine"]) for _ in range(rng.randint(6, 10))]
    return " ".join(digits)


TEMPLATES = [
    # Messages.
    "Hi {name}, are you free {when}?",
    "Hi {name}, I'm running about {minutes} late.",
    "Hey {name}, can you {action} {role} {when}?",
    "Thanks {name}, that sounds {feeling}.",
    "I'll be at {place} at {time}.",
    "Can we meet at {place} at {time} instead?",
    "Sorry, I can't make {event} {when}.",
    "Are we still on for {event} at {time}?",
    "Let me know when you get to {place}.",
    "I'm on my way, see you in {minutes}.",
    "Just landed, I'll call you from {place}.",
    "Happy birthday {name}, hope you have a {feeling} day.",
    "Don't forget {event} is at {time} {when}.",
    "Could you pick up some {food} on the way home?",
    "I left {thing} at {place}, can you grab it?",
    "Good morning {name}, how did {event} go?",
    "Running late, start without me.",
    "Call me back when you have a minute.",
    "I'm {feeling} to hear that, {name}.",
    "What time does {event} start {when}?",
    "Where did you put {thing}?",
    "The weather is {weather} here, bring a coat.",
    "Did you get my message about {thing}?",
    "Can you send me {thing} by {time}?",
    "I'll {verb} {thing} {when} and let you know.",
    # E-mails.
    "Dear {name}, thank you for your email.",
    "Dear {name}, please find {thing} attached.",
    "Hi {name}, I wanted to follow up on {event}.",
    "Please {verb} {thing} before {date}.",
    "I'm writing to {verb} {event} on {date}.",
    "Could you {verb} {thing} and send it back to me?",
    "As discussed, {role} will {verb} {thing} {when}.",
    "The deadline for {thing} is {date}.",
    "I would like to {verb} {event} for {date} at {time}.",
    "Let me know if you have any questions.",
    "Kind regards, {name}.",
    "Best wishes, {name}.",
    "I look forward to hearing from you.",
    "Sorry for the late reply, I was away until {date}.",
    "We need {amount} for {event}.",
    "The total comes to {amount}.",
    "Please reply by {date} if you can attend.",
    "I have copied {role} on this email.",
    "Could we move {event} to {date}?",
    "Thank you for {thing}, it was very helpful.",
    "I am out of the office until {date}.",
    "Attached are {thing} from {event}.",
    "Please call me on {phone}.",
    "My number is {phone}.",
    # Notes, lists and reminders.
    "Remind me to {action} {role} {when}.",
    "Remind me to {verb} {thing} at {time}.",
    "Note to self, {verb} {thing} {when}.",
    "Buy {food}, {food} and {food}.",
    "Shopping list, {food}, {food}, {food} and {food}.",
    "We are out of {food}.",
    "{event} moved to {date} at {time}.",
    "Meeting with {name} at {time} at {place}.",
    "Pay {amount} to {name} by {date}.",
    "Call {name} about {thing}.",
    "Ask {role} about {thing}.",
    "Book a table for {people} at {time}.",
    "Pick up {thing} from {place} {when}.",
    "The code for the door is {phone}.",
    "Parking is on level {small}, space {medium}.",
    "Flight leaves at {time} on {date}.",
    "Train to {city} at {time}.",
    "{name}'s birthday is on {date}.",
    "Water the plants {when}.",
    "Idea for the weekend, visit {city} with {name}.",
    "Check whether {role} has {verb_past} {thing}.",
    "Don't forget {thing}.",
    "Take {thing} to {place} {when}.",
    "It took {minutes} to get to {place}.",
    # Commands to the computer or the phone.
    "Set a timer for {minutes}.",
    "Set an alarm for {time}.",
    "Open {app}.",
    "Turn off {app}.",
    "Turn on {app}.",
    "Turn the volume down.",
    "Call {name}.",
    "Send a message to {name}.",
    "What's the weather like {when}?",
    "How long does it take to get to {place}?",
    "Add {food} to the shopping list.",
    "Schedule {event} with {name} on {date}.",
    "Play some music.",
    "Read my last message.",
    "What's on my calendar {when}?",
    "Search for {place} near me.",
    "Navigate to {place}.",
    "Show me the photos from {date}.",
    "Cancel my {small} o'clock.",
    # Everyday statements and questions.
    "I think {role} is right about {thing}.",
    "It's {weather} today, so I'll stay in.",
    "We should {verb} {thing} before {event}.",
    "The {colour} one is mine.",
    "Is {name} coming to {event}?",
    "Why is {thing} still at {place}?",
    "How much is {thing}?",
    "There are {amount} left.",
    "I need about {minutes} to finish {thing}.",
    "{name} and {name} will join us at {place}.",
    "Who is in charge of {thing}?",
    "I can't find {thing} anywhere.",
    "That's a good idea, {name}.",
    "Yes, {time} works for me.",
    "No, {date} is not possible for me.",
    "Maybe we can {verb} {thing} {when}.",
    "Let's talk about {thing} {when}.",
    "I really enjoyed {event}, thank you.",
    "The printer at {place} is broken again.",
    "My password expired, can {role} reset it?",
    "The bus was {minutes} late this morning.",
]

_PAST = {"book": "booked", "cancel": "cancelled", "confirm": "confirmed", "check": "checked", "send": "sent",
         "print": "printed", "sign": "signed", "review": "reviewed", "update": "updated",
         "finish": "finished", "fix": "fixed", "order": "ordered", "return": "returned",
         "renew": "renewed", "share": "shared", "submit": "submitted", "clean": "cleaned",
         "pack": "packed", "prepare": "prepared", "change": "changed", "move": "moved",
         "rebook": "rebooked", "reschedule": "rescheduled", "pay for": "paid for",
         "look at": "looked at"}

_SLOT = re.compile(r"\{(\w+)\}")


FIRST_NAMES = """James Mary Patricia Robert Jennifer Michael Linda David Elizabeth William Barbara Richard
Susan Joseph Jessica Thomas Sarah Charles Karen Christopher Lisa Daniel Nancy Matthew Betty Anthony
Sandra Donald Ashley Steven Kimberly Paul Emily Andrew Donna Joshua Michelle Kenneth Amanda Brian
Melissa George Deborah Timothy Stephanie Ronald Rebecca Jason Laura Edward Helen Jeffrey Sharon Ryan
Cynthia Jacob Kathleen Gary Amy Nicholas Shirley Eric Angela Jonathan Anna Stephen Ruth Larry Brenda
Justin Pamela Scott Nicole Brandon Katherine Benjamin Samantha Samuel Christine Gregory Emma Alexander
Catherine Debra Patrick Virginia Raymond Rachel Carolyn Dennis Janet Jerry Tyler Diane Jose Julie Adam
Joyce Nathan Victoria Henry Kelly Zachary Christina Douglas Lauren Joan Kyle Evelyn Noah Olivia Ethan
Judith Jeremy Megan Walter Andrea Christian Cheryl Keith Hannah Jacqueline Martha Austin Gloria Sean
Teresa Gerald Ann Carl Sara Harold Madison Dylan Frances Arthur Kathryn Lawrence Janice Jordan Jean
Jesse Abigail Bryan Alice Judy Bruce Sophia Gabriel Denise Logan Doris Juan Marilyn Albert Danielle
Willie Beverly Elijah Isabella Wayne Theresa Vincent Natalie Brittany Roy Charlotte Ralph Marie Kayla
Russell Alexis Bradley Lori Philip Tim Sam Ben Leo Lucy Mia Zoe Chloe Sophie Oliver Jake Ella Amelia
Oscar Archie Freya Priya Raj Ahmed Fatima Yusuf Omar Layla Chen Wei Hiroshi Yuki Kenji Sofia Lucas
Diego Carlos Elena Ivan Olga Anya Kofi Amara Nia Tariq Aisha""".split()
CITIES = """London Paris Berlin Madrid Rome Vienna Prague Dublin Edinburgh Manchester Boston Chicago
Seattle Denver Atlanta Toronto Montreal Sydney Melbourne Tokyo Delhi Cairo Lisbon Oslo Stockholm
Helsinki Warsaw Athens Amsterdam Brussels Geneva Zurich Munich Hamburg Barcelona Florence Venice
Glasgow Bristol Oxford Cambridge Brighton Leeds Liverpool Houston Dallas Phoenix Portland Miami
Nashville Detroit Philadelphia Baltimore Vancouver Ottawa Auckland Singapore Nairobi Lagos""".split()


class Filler:
    """Random values for the template slots. Names that are also ordinary
    words ("Mark", "Grace") are left out, so their casing never depends on
    the sentence."""

    def __init__(self, lower_words: set[str]):
        self.names = [n for n in FIRST_NAMES if n.lower() not in lower_words]
        self.cities = [c for c in CITIES if c.lower() not in lower_words]

    def value(self, slot: str, rng: random.Random) -> str:
        simple = {
            "place": PLACES, "thing": THINGS, "food": FOODS, "event": EVENTS, "feeling": FEELINGS,
            "role": ROLES, "action": ACTIONS, "verb": VERBS_DO, "app": APPS, "weather": WEATHER,
            "colour": COLOURS, "when": RELATIVE_DAYS,
        }
        if slot in simple:
            return rng.choice(simple[slot])
        if slot == "name":
            return rng.choice(self.names)
        if slot == "city":
            return rng.choice(self.cities)
        if slot == "time":
            return time_words(rng)
        if slot == "date":
            return date_words(rng)
        if slot == "amount":
            return amount_words(rng)
        if slot == "minutes":
            n = rng.choice([2, 5, 10, 15, 20, 25, 30, 40, 45, rng.randint(2, 90)])
            return f"{number_words(n)} minutes" if n > 1 else "one minute"
        if slot == "people":
            return f"{number_words(rng.randint(2, 12))} people"
        if slot == "phone":
            return phone_words(rng)
        if slot == "small":
            return number_words(rng.randint(1, 12))
        if slot == "medium":
            return number_words(rng.randint(1, 250))
        if slot == "verb_past":
            return _PAST[rng.choice(VERBS_DO)]
        raise KeyError(slot)

    def sentence(self, rng: random.Random) -> str:
        template = rng.choice(TEMPLATES)
        text = _SLOT.sub(lambda m: self.value(m.group(1), rng), template)
        return text[0].upper() + text[1:]
