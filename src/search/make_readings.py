#!/usr/bin/env python3
"""Writes the search's readings table as C++ source, from Unihan and UnicodeData.

    make_readings.py UNICODE_DIR OUTPUT.cpp

UNICODE_DIR holds Unihan_Readings.txt.bz2, Unihan_Variants.txt.bz2 and
UnicodeData.txt (Debian's unicode-data puts them in /usr/share/unicode).

The table gives, for each character that has any: its Mandarin readings
(kMandarin first, then kHanyuPinyin and kXHC1983, each once), its Cantonese
readings (kCantonese, Jyutping) and its folded form (full and half width to
the usual form, letter case to lower case, traditional to simplified by
kSimplifiedVariant). Zhuyin is derived from the pinyin by the syllable table
below.
"""
import bz2
import os
import re
import sys
import unicodedata

INITIALS = [
    ("zh", "ㄓ"), ("ch", "ㄔ"), ("sh", "ㄕ"),
    ("b", "ㄅ"), ("p", "ㄆ"), ("m", "ㄇ"), ("f", "ㄈ"), ("d", "ㄉ"), ("t", "ㄊ"),
    ("n", "ㄋ"), ("l", "ㄌ"), ("g", "ㄍ"), ("k", "ㄎ"), ("h", "ㄏ"), ("j", "ㄐ"),
    ("q", "ㄑ"), ("x", "ㄒ"), ("r", "ㄖ"), ("z", "ㄗ"), ("c", "ㄘ"), ("s", "ㄙ"),
]

# Finals after a consonant, as pinyin writes them (ü as v).
FINALS = {
    "a": "ㄚ", "o": "ㄛ", "e": "ㄜ", "ê": "ㄝ", "ai": "ㄞ", "ei": "ㄟ", "ao": "ㄠ",
    "ou": "ㄡ", "an": "ㄢ", "en": "ㄣ", "ang": "ㄤ", "eng": "ㄥ", "er": "ㄦ",
    "ong": "ㄨㄥ", "i": "ㄧ", "ia": "ㄧㄚ", "ie": "ㄧㄝ", "iao": "ㄧㄠ", "iu": "ㄧㄡ",
    "ian": "ㄧㄢ", "in": "ㄧㄣ", "iang": "ㄧㄤ", "ing": "ㄧㄥ", "iong": "ㄩㄥ",
    "io": "ㄧㄛ", "u": "ㄨ", "ua": "ㄨㄚ", "uo": "ㄨㄛ", "uai": "ㄨㄞ", "ui": "ㄨㄟ",
    "uan": "ㄨㄢ", "un": "ㄨㄣ", "uang": "ㄨㄤ", "ueng": "ㄨㄥ", "v": "ㄩ",
    "ve": "ㄩㄝ", "van": "ㄩㄢ", "vn": "ㄩㄣ", "ue": "ㄩㄝ",
}

# Syllables without a consonant, and the few that no rule above covers.
WHOLE = {
    "yi": "ㄧ", "ya": "ㄧㄚ", "yo": "ㄧㄛ", "ye": "ㄧㄝ", "yai": "ㄧㄞ", "yao": "ㄧㄠ",
    "you": "ㄧㄡ", "yan": "ㄧㄢ", "yin": "ㄧㄣ", "yang": "ㄧㄤ", "ying": "ㄧㄥ",
    "yong": "ㄩㄥ", "yu": "ㄩ", "yue": "ㄩㄝ", "yuan": "ㄩㄢ", "yun": "ㄩㄣ",
    "wu": "ㄨ", "wa": "ㄨㄚ", "wo": "ㄨㄛ", "wai": "ㄨㄞ", "wei": "ㄨㄟ", "wan": "ㄨㄢ",
    "wen": "ㄨㄣ", "wang": "ㄨㄤ", "weng": "ㄨㄥ",
    "zhi": "ㄓ", "chi": "ㄔ", "shi": "ㄕ", "ri": "ㄖ", "zi": "ㄗ", "ci": "ㄘ", "si": "ㄙ",
    "wong": "ㄨㄥ", "m": "ㄇ", "n": "ㄋ", "ng": "ㄫ", "hm": "ㄏㄇ", "hng": "ㄏㄫ", "ê": "ㄝ",
}

TONE_MARKS = {
    "\u0304": 1, "\u0301": 2, "\u030c": 3, "\u0300": 4,
}


def zhuyin_of(syllable):
    """The zhuyin of a toneless pinyin syllable (ü written v), or None."""
    if syllable in WHOLE:
        return WHOLE[syllable]
    if syllable in FINALS:
        return FINALS[syllable]
    for latin, symbol in INITIALS:
        if syllable.startswith(latin):
            final = syllable[len(latin):]
            if latin in ("j", "q", "x") and final.startswith("u"):
                final = "v" + final[1:]
            if final in FINALS:
                return symbol + FINALS[final]
            return None
    return None


def split_pinyin(text):
    """(toneless syllable with ü as v, tone 1-5) of a pinyin syllable with marks."""
    decomposed = unicodedata.normalize("NFD", text.lower())
    tone = 5
    letters = []
    i = 0
    while i < len(decomposed):
        c = decomposed[i]
        if c in TONE_MARKS:
            tone = TONE_MARKS[c]
        elif c == "\u0308":  # diaeresis: u becomes ü
            if letters and letters[-1] == "u":
                letters[-1] = "v"
        elif c == "\u0302":  # circumflex: ê
            if letters and letters[-1] == "e":
                letters[-1] = "ê"
        else:
            letters.append(c)
        i += 1
    return "".join(letters), tone


def read_unihan(path, fields):
    values = {}
    with bz2.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            code, field, value = line.rstrip("\n").split("\t", 2)
            if field in fields:
                values.setdefault(int(code[2:], 16), {})[field] = value
    return values


def mandarin_readings(fields):
    readings = []
    for value in fields.get("kMandarin", "").split():
        readings.append(value)
    for entry in fields.get("kHanyuPinyin", "").split():
        readings.extend(entry.split(":", 1)[1].split(","))
    for entry in fields.get("kXHC1983", "").split():
        readings.extend(entry.split(":", 1)[1].split(","))
    seen = []
    for r in readings:
        s = split_pinyin(r)
        if s not in seen:
            seen.append(s)
    return seen


def cantonese_readings(fields):
    seen = []
    for value in fields.get("kCantonese", "").split():
        m = re.fullmatch(r"([a-z]+)([1-6])", value)
        if not m:
            raise SystemExit(f"bad Jyutping {value!r}")
        s = (m.group(1), int(m.group(2)))
        if s not in seen:
            seen.append(s)
    return seen


def width_and_case_folds(path):
    """Characters whose <wide> or <narrow> decomposition is one character, and
    letters with a simple lower-case mapping."""
    folds = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            code = int(fields[0], 16)
            decomposition = fields[5]
            m = re.fullmatch(r"<(wide|narrow)> ([0-9A-F]+)", decomposition)
            if m:
                folds[code] = int(m.group(2), 16)
            if fields[13]:
                folds.setdefault(code, int(fields[13], 16))
    # The case of a width-folded letter too (Ａ to A to a).
    lower = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            if fields[13]:
                lower[int(fields[0], 16)] = int(fields[13], 16)
    for code, to in list(folds.items()):
        if to in lower:
            folds[code] = lower[to]
    folds[0x3000] = 0x20  # the ideographic space, which has no <wide> mapping
    return folds


def unicode_version(path):
    with bz2.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            m = re.match(r"# Unicode version: (\S+)", line)
            if m:
                return m.group(1)
    return "unknown"


def c_string(text):
    return '"' + "".join(c if c.isascii() and c.isprintable() and c not in '"\\' else
                         "".join(f"\\{b:03o}" for b in c.encode("utf-8")) for c in text) + '"'


def main():
    source_dir, output = sys.argv[1], sys.argv[2]
    readings_path = os.path.join(source_dir, "Unihan_Readings.txt.bz2")
    readings = read_unihan(readings_path, {"kMandarin", "kHanyuPinyin", "kXHC1983", "kCantonese"})
    variants = read_unihan(os.path.join(source_dir, "Unihan_Variants.txt.bz2"), {"kSimplifiedVariant"})
    folds = width_and_case_folds(os.path.join(source_dir, "UnicodeData.txt"))
    for code, fields in variants.items():
        first = int(fields["kSimplifiedVariant"].split()[0][2:], 16)
        if first != code:
            folds.setdefault(code, first)
    # One step reaches the end: follow chains (a fold whose target folds).
    for code in list(folds):
        seen = {code}
        to = folds[code]
        while to in folds and to not in seen:
            seen.add(to)
            to = folds[to]
        folds[code] = to
    folds = {c: t for c, t in folds.items() if c != t}

    syllables, syllable_index = [], {}
    jyutping, jyutping_index = [], {}
    unknown = set()
    entries = []  # (code, mandarin ids, cantonese ids)
    for code in sorted(readings):
        fields = readings[code]
        mandarin = []
        for syllable, tone in mandarin_readings(fields):
            if zhuyin_of(syllable) is None:
                unknown.add(syllable)
                continue
            if syllable not in syllable_index:
                syllable_index[syllable] = len(syllables)
                syllables.append(syllable)
            mandarin.append(syllable_index[syllable] * 8 + tone)
        cantonese = []
        for syllable, tone in cantonese_readings(fields):
            if syllable not in jyutping_index:
                jyutping_index[syllable] = len(jyutping)
                jyutping.append(syllable)
            cantonese.append(jyutping_index[syllable] * 8 + tone)
        if mandarin or cantonese:
            entries.append((code, mandarin, cantonese))
    if unknown:
        raise SystemExit("make_readings: no zhuyin for pinyin " + ", ".join(sorted(unknown)))
    if len(syllables) >= 8192 or len(jyutping) >= 8192:
        raise SystemExit("make_readings: too many syllables for 16-bit readings")

    pool = []
    out = []
    out.append("// Generated by src/search/make_readings.py from Unihan and UnicodeData; do not edit.")
    out.append('#include "search/readings_data.h"')
    out.append("namespace dbutil::search {")
    out.append(f"const char kUnicodeVersion[] = {c_string(unicode_version(readings_path))};")
    out.append("const Syllable kMandarinSyllables[] = {")
    for s in syllables:
        out.append(f"    {{{c_string(s)}, {c_string(zhuyin_of(s))}}},")
    out.append("};")
    out.append(f"const std::size_t kMandarinSyllableCount = {len(syllables)};")
    out.append("const char *const kJyutpingSyllables[] = {")
    out.append("    " + ", ".join(c_string(s) for s in jyutping) + ",")
    out.append("};")
    out.append(f"const std::size_t kJyutpingSyllableCount = {len(jyutping)};")
    chars = []
    for code, mandarin, cantonese in entries:
        if len(mandarin) > 15 or len(cantonese) > 15:
            raise SystemExit(f"make_readings: U+{code:04X} has too many readings")
        start = len(pool)
        pool.extend(mandarin)
        pool.extend(cantonese)
        chars.append((code, (start << 8) | (len(mandarin) << 4) | len(cantonese)))
    if len(pool) >= 1 << 24:
        raise SystemExit("make_readings: the pool is too large")
    out.append("const HanEntry kHanEntries[] = {")
    for i in range(0, len(chars), 6):
        out.append("    " + " ".join(f"{{0x{c:X}, 0x{r:X}}}," for c, r in chars[i:i + 6]))
    out.append("};")
    out.append(f"const std::size_t kHanEntryCount = {len(chars)};")
    out.append("const uint16_t kReadingPool[] = {")
    for i in range(0, len(pool), 16):
        out.append("    " + ", ".join(str(v) for v in pool[i:i + 16]) + ",")
    out.append("};")
    out.append("const FoldEntry kFoldEntries[] = {")
    items = sorted(folds.items())
    for i in range(0, len(items), 6):
        out.append("    " + " ".join(f"{{0x{c:X}, 0x{t:X}}}," for c, t in items[i:i + 6]))
    out.append("};")
    out.append(f"const std::size_t kFoldEntryCount = {len(items)};")
    size = 8 * len(chars) + 2 * len(pool) + 8 * len(items) + \
        sum(len(s) + len(zhuyin_of(s).encode()) + 2 + 16 for s in syllables) + sum(len(s) + 1 + 8 for s in jyutping)
    out.append(f"const std::size_t kTableBytes = {size};")
    out.append("}  // namespace dbutil::search")
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, output)
    print(f"make_readings: {len(chars)} characters, {len(syllables)} pinyin and {len(jyutping)} Jyutping syllables, "
          f"{len(items)} folds, about {size} bytes")


if __name__ == "__main__":
    main()
