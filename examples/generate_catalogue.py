#!/usr/bin/env python3
"""Writes synthetic song info files, and song_tb CSV files, for tests and
benchmarks.

  generate_catalogue.py --count 20000 --out DIR [--encoding big5|utf8|mixed]
                        [--seed S] [--start-id ID]
  generate_catalogue.py --csv FILE --rows N [--seed S] [--start-id ID]

Info files are named after their song id ("100001.inf"), hold 15 to 25
"KEY VALUE" lines, and are written in Big5 (code page 950) or UTF-8; with
--encoding mixed the first half goes to DIR/big5/ and the rest to
DIR/utf8/. Song ids run from --start-id up, so every file has its own id.
The CSV has one line of 54 comma-separated fields per song, in the column
order of song_tb, with no header line. The same arguments always give the
same bytes.
"""

import argparse
import os
import random
import sys

# Common characters for titles and names; every one has a Big5 form.
TITLE_CHARS = (
    "愛情心夢月風雨花春秋夜星海山河水天地雲雪光影路城家人歌舞"
    "美麗思念回憶等待相逢離別永遠今生明日昨天故鄉南北東西青紅"
    "白藍夏冬晨昏燈火窗前門外橋邊小大長短深遠真情知己朋友歲年"
    "少女男孩心上你我他她的是不在有一個說聽看走飛笑哭唱醉醒望"
)
SURNAMES = "林陳張王黃李吳劉蔡楊許鄭謝郭洪曾邱廖賴周葉蘇莊呂江何蕭羅高潘簡朱"
GIVEN_CHARS = "雅婷怡君佳玲志明俊傑宗翰家豪美惠淑芬冠宇建宏欣怡承恩品妍子涵宛庭柏翰"
ENGLISH_WORDS = (
    "river light morning evening golden silver winter summer lonely distant "
    "quiet bright falling rising shadow garden harbour meadow northern western "
    "little long road home heart dream song star moon rain wind sea"
).split()
NAME_SYLLABLES = "ka ri no ta mel vin sor da len bri cas tor wyn el mar os lu fen ro ha".split()
LANGUAGES = ["zh", "tw", "en", "hk", "jp"]
TAGS = ["hot", "new", "duet", "live", "kids", "folk", "rock", "jazz", "dance", "film"]

# song_tb columns in table order: name and kind (i integer, t text).
COLUMNS = [
    ("SID", "i"), ("N", "t"), ("A", "t"), ("B", "t"), ("C", "t"), ("K", "i"),
    ("M", "i"), ("F", "i"), ("X", "i"), ("O", "i"), ("OM", "i"), ("OF", "i"),
    ("OX", "i"), ("VC", "i"), ("H", "i"), ("HR", "i"), ("S", "i"), ("J", "t"),
    ("L", "t"), ("ST", "t"), ("HD", "i"), ("NOS", "i"), ("SCN", "i"), ("V", "i"),
    ("NL", "i"), ("W", "i"), ("W2", "i"), ("W3", "i"), ("WA", "i"), ("WA2", "i"),
    ("WA3", "i"), ("TYPE", "i"), ("YN", "t"), ("TOP", "t"), ("LY", "t"),
    ("LIT", "t"), ("CD", "i"), ("FM1", "i"), ("FM2", "i"), ("FV1", "i"),
    ("FV2", "i"), ("FX", "i"), ("GN", "i"), ("TRK", "i"), ("CB", "i"),
    ("AL", "t"), ("YNINT", "i"), ("JW", "i"), ("JWA", "i"), ("ISTL", "i"),
    ("RREEVV0", "t"), ("RREEVV1", "t"), ("RREEVV2", "t"), ("RREEVV3", "t"),
]
assert len(COLUMNS) == 54


def chinese_title(rng):
    return "".join(rng.choice(TITLE_CHARS) for _ in range(rng.randint(2, 6)))


def english_title(rng):
    return " ".join(rng.choice(ENGLISH_WORDS) for _ in range(rng.randint(1, 4))).title()


def chinese_singer(rng):
    return rng.choice(SURNAMES) + "".join(rng.choice(GIVEN_CHARS) for _ in range(rng.randint(1, 2)))


def english_singer(rng):
    def word():
        return "".join(rng.choice(NAME_SYLLABLES) for _ in range(rng.randint(2, 3))).capitalize()
    return word() + " " + word()


def year_month(rng):
    year = rng.randint(1975, 2024)
    month = rng.randint(1, 12)
    if year < 2000 and rng.random() < 0.5:
        return "%d-%d" % (year - 1911, month)  # the short form, e.g. 98-7
    return "%d-%02d" % (year, month)


def tag_list(rng):
    return "+".join(rng.sample(TAGS, rng.randint(1, 3)))


def song_lines(rng, song_id):
    """The lines of one info file, 15 to 25 of them."""
    chinese = rng.random() < 0.7
    title = chinese_title(rng) if chinese else english_title(rng)
    singer = chinese_singer(rng) if chinese else english_singer(rng)
    key = rng.randint(1, 12)
    lines = [
        ("N", title),
        ("A", singer),
        ("B", chinese_singer(rng) if chinese else english_singer(rng)),
        ("C", chinese_singer(rng) if chinese else english_singer(rng)),
        ("K", str(key)),
        ("M", str((key + rng.randint(0, 4)) % 12 + 1)),
        ("F", str((key + rng.randint(0, 6)) % 12 + 1)),
        ("L", rng.choice(LANGUAGES) if chinese else "en"),
        ("YN", year_month(rng)),
        ("TRK", str(rng.randint(1, 2))),
        ("V", str(rng.randint(60, 100))),
        ("VC", str(rng.randint(0, 3))),
        ("S", str(rng.choice([0, 0, 0, 1, 2, 3]))),
        ("J", tag_list(rng)),
    ]
    optional = [
        ("X", str(rng.randint(1, 12))),
        ("ST", tag_list(rng)),
        ("H", str(rng.randint(0, 1))),
        ("O", str(rng.randint(0, 9))),
        ("LY", chinese_singer(rng) if chinese else english_singer(rng)),
        ("TOP", str(rng.randint(1, 100))),
        ("LIT", rng.choice(["A", "B", "C"])),
        ("CB", str(rng.randint(0, 1))),
        ("HR", str(rng.randint(0, 1))),
        ("NOS", str(rng.randint(0, 5))),
        ("RREEVV1", english_title(rng)),
        ("CA", str(rng.randint(100, 999))),
    ]
    kind = rng.random()
    if kind < 0.4:
        optional.append(("TYPE", str(rng.randint(1, 4))))
    elif kind < 0.7:
        optional.append(("CD", "1"))
    elif kind < 0.9:
        for flag in ("FM1", "FV1", "FV2", "FX")[: rng.randint(3, 4)]:
            optional.append((flag, "1"))
    else:
        # Open-song kinds as whole codes (512 + kind): stored unchanged and,
        # being 512 or above, never taken for a normal-mode song later.
        optional.append(("TYPE", str(rng.choice([528, 529, 530]))))
    rng.shuffle(optional)
    wanted = rng.randint(15, 25) - len(lines)
    lines += optional[: max(1, wanted)]
    return lines


def write_info_files(out, count, encoding, seed, start_id):
    rng = random.Random(seed)
    for index in range(count):
        song_id = start_id + index
        if encoding == "mixed":
            folder, codec = (("big5", "cp950") if index < count // 2 else ("utf8", "utf-8"))
            folder = os.path.join(out, folder)
        else:
            folder, codec = out, ("cp950" if encoding == "big5" else "utf-8")
        os.makedirs(folder, exist_ok=True)
        text = "".join("%s %s\n" % pair for pair in song_lines(rng, song_id))
        with open(os.path.join(folder, "%d.inf" % song_id), "wb") as f:
            f.write(text.encode(codec))


def csv_row(rng, song_id):
    values = {name: "" for name, _ in COLUMNS}
    for name, kind in COLUMNS:
        if kind == "i":
            values[name] = str(rng.randint(0, 12))
    chinese = rng.random() < 0.7
    values.update({
        "SID": str(song_id),
        "N": chinese_title(rng) if chinese else english_title(rng),
        "A": chinese_singer(rng) if chinese else english_singer(rng),
        "B": chinese_singer(rng),
        "C": chinese_singer(rng),
        "J": "".join("[%s]" % t.upper() for t in rng.sample(TAGS, rng.randint(1, 3))),
        "L": rng.choice(LANGUAGES).upper(),
        "TYPE": str(rng.choice([257, 258, 259, 260, 261, 262, 528, 529])),
        "YN": year_month(rng),
        "W": str(rng.randint(1, 30)),
        "WA": str(rng.randint(1, 30)),
        "ISTL": "0",
    })
    year, month = values["YN"].split("-")
    year = int(year) + (1911 if int(year) < 300 else 0)
    values["YNINT"] = "%04d%02d" % (year, int(month))
    values["AL"] = values["L"]
    row = ",".join(values[name] for name, _ in COLUMNS)
    assert row.count(",") == 53
    return row


def write_csv(path, rows, seed, start_id):
    rng = random.Random(seed)
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for index in range(rows):
            f.write(csv_row(rng, start_id + index) + "\n")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=0, help="number of info files")
    parser.add_argument("--out", help="folder for the info files")
    parser.add_argument("--encoding", choices=["big5", "utf8", "mixed"], default="big5")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--start-id", type=int, default=100001, help="song id of the first file or row")
    parser.add_argument("--csv", help="write a song_tb CSV file here")
    parser.add_argument("--rows", type=int, default=0, help="rows of the CSV file")
    args = parser.parse_args(argv)
    if not args.out and not args.csv:
        parser.error("give --out (with --count) or --csv (with --rows)")
    if args.out:
        if args.count < 0:
            parser.error("--count must not be negative")
        write_info_files(args.out, args.count, args.encoding, args.seed, args.start_id)
    if args.csv:
        if args.rows < 0:
            parser.error("--rows must not be negative")
        write_csv(args.csv, args.rows, args.seed, args.start_id)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
