#!/usr/bin/env python3
"""Writes the small sample catalogue under examples/catalogue/ (Big5 and
UTF-8 files side by side, as song packs arrive), a few deliberately broken
files under examples/broken/ for dbutil check, and examples/cr_tb.csv. The
written bytes are kept in the repository; run this again after changing a
song below.

Song titles are traditional or public-domain songs; every singer name is
made up.
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))

# (file name, lines) of the Big5 files. Each line is "KEY VALUE".
BIG5_SONGS = [
    ("10001.inf", ["N 茉莉花", "A 林雨晴", "B 傳統民謠", "C 佚名", "K 1", "M 3", "F 8",
                   "L zh", "J hot+folk", "YN 98-7", "CD 1", "TRK 1", "V 80"]),
    ("10002.inf", ["N 望春風", "A 陳曉風", "B 傳統民謠", "K 5", "M 5", "F 10", "L tw",
                   "YN 2010-05", "TYPE 2", "ST live+duet", "S 2", "TRK 2", "V 75"]),
    ("10003.inf", ["N 雨夜花", "A 張月華", "B 傳統民謠", "K 7", "M 7", "F 12", "L tw",
                   "J folk", "YN 2008-03", "FM1 1", "FM2 1", "FV1 1", "TRK 1"]),
    ("10004.inf", ["N 康定情歌", "A 王海濤", "B 四川民歌", "K 2", "X 2", "L zh", "S 2",
                   "YN 95_11", "FM1 1", "FV1 1", "FV2 1", "FX 1", "TRK 2"]),
    ("10005.inf", ["N 丟丟銅仔", "A 黃若蘭", "B 宜蘭民謠", "K 9", "F 9", "L tw",
                   "J kids+folk", "YN 85_12", "FM1 1", "FV1 1", "FV2 1", "V 90"]),
    # Lines end in CR LF here.
    ("10006.inf", ["N 天黑黑", "A 李明遠", "B 台灣童謠", "K 4", "M 4", "L tw",
                   "TYPE 3", "ST kids+folk+live", "YN 2001-01", "TRK 1"]),
    ("10007.inf", ["N 草螟弄雞公", "A 林雨晴", "B 台灣民謠", "K 6", "M 6", "F 11",
                   "L tw", "S 3", "YN 2015-08", "TYPE 1", "CD 1"]),
    ("10008.inf", ["N 六月茉莉", "A 黃若蘭", "B 台灣民謠", "K 3", "F 3", "L tw",
                   "TYPE 4", "YN 2019-06", "CA 700", "RREEVV1 remastered"]),
    # Open-song kinds, given as the bare kind 16 to 18.
    ("10009.inf", ["N 思想起", "A 陳曉風", "B 恆春民謠", "K 8", "L tw", "TYPE 16",
                   "YN 2020-02"]),
    ("10010.inf", ["N 牛犁歌", "A 張月華", "B 客家民謠", "K 10", "L hk", "TYPE 17",
                   "YN 2021-09"]),
    ("10011.inf", ["N 鳳陽花鼓", "A 李明遠", "B 安徽民歌", "K 11", "L zh", "TYPE 18",
                   "YN 2022-04"]),
    # A line with a key that names no column: ignored.
    ("10012.inf", ["N 繡荷包", "A 林雨晴", "B 雲南民歌", "COMMENT not a column",
                   "K 12", "L zh", "YN 97-10", "J folk"]),
    # The extension in upper case is found by the folder walk as well.
    ("10013.INF", ["N 孟姜女", "A 王海濤", "B 江南小調", "K 2", "L zh", "YN 2005-05",
                   "TYPE 3"]),
    ("10014.inf", ["N Danny Boy", "A Mara Quill", "B Traditional", "K 3", "M 3",
                   "L en", "YN 2011-03", "J ballad"]),
    # Keys in lower case match too.
    ("10015.inf", ["n 西北雨", "a 黃若蘭", "b 台灣民謠", "k 5", "l tw", "type 1",
                   "yn 2017-07"]),
    # No N line: stored all the same, counted as a song without a name.
    ("10016.inf", ["A 陳曉風", "B 傳統民謠", "K 1", "L tw", "YN 2018-12"]),
]

UTF8_SONGS = [
    ("20001.inf", ["N Amazing Grace", "A Tobin Ashby", "B Traditional", "K 7", "M 7",
                   "L en", "J gospel+hymn", "YN 2003-11", "TYPE 1", "TRK 1"]),
    # Starts with a UTF-8 byte-order mark.
    ("20002.inf", ["\ufeffN Greensleeves", "A Elsa Varden", "B Traditional", "K 9",
                   "F 9", "L en", "ST live", "YN 2014-02", "CD 1"]),
    ("20003.inf", ["N Auld Lang Syne", "A The Lantern Choir", "B Traditional", "K 5",
                   "L en", "S 3", "YN 2012-12", "J new+folk"]),
    ("20004.inf", ["N Scarborough Fair", "A Corin Hale", "B Traditional", "K 2",
                   "M 2", "F 7", "L en", "S 2", "YN 2009-09", "TYPE 2"]),
    ("20005.inf", ["N The Water Is Wide", "A Mara Quill", "B Traditional", "K 4",
                   "F 4", "L en", "TYPE 3", "YN 2016-04"]),
    ("20006.inf", ["N Shenandoah", "A Tobin Ashby", "B Traditional", "K 1", "M 1",
                   "L en", "CD 1", "YN 2007-06"]),
    # Open-song kinds, given as the whole code 528 / 529.
    ("20007.inf", ["N Loch Lomond", "A Corin Hale", "B Traditional", "K 6", "L en",
                   "TYPE 528", "YN 2020-10"]),
    ("20008.inf", ["N Simple Gifts", "A The Lantern Choir", "B Traditional", "K 3",
                   "L en", "TYPE 529", "YN 2023-01"]),
    ("20009.inf", ["N 康定情歌", "A 周語彤", "B 四川民歌", "K 2", "M 2", "L zh",
                   "FM1 1", "FM2 1", "FV1 1", "YN 2013-05", "J duet+folk", "S 2"]),
    ("20010.inf", ["N 沂蒙山小調", "A 趙靜安", "B 山東民歌", "K 8", "L zh",
                   "YN 99-3", "TYPE 4"]),
    ("20011.inf", ["N 茉莉花", "A 吳青禾", "B 江蘇民歌", "K 1", "L zh", "TYPE 18",
                   "YN 2024-03"]),
    # Same song id as 10003.inf (the song id is what stands before the
    # first "." read as a number: 10003), in an open-song kind. It sorts
    # after 10003.inf, so the import refuses it: the stored song is kept.
    ("10003_open.inf", ["N 雨夜花", "A 周語彤", "B 傳統民謠", "K 7", "L tw", "TYPE 16",
                   "YN 2024-01"]),
    ("20012.inf", ["N Down by the Salley Gardens", "A Elsa Varden", "B Traditional",
                   "K 10", "L en", "YN 2019-11", "FM1 1", "FV1 1", "FV2 1"]),
    ("20013.inf", ["\ufeffN Molly Malone", "A Corin Hale", "B Traditional", "K 11",
                   "L en", "ST live+duet", "YN 2010-08", "TYPE 1"]),
]

# (file name, bytes) of the broken files: each plants faults that dbutil
# check reports with their lines and byte offsets.
BROKEN_SONGS = [
    # Keys that name no column, and N given twice.
    ("30001.inf", "N 望春風\nSINGER 陳曉風\nNN 望春風\nN 望春風 (live)\nA 陳曉風\n".encode("cp950")),
    # A byte that is no Big5 character, and a title too long for 127 bytes
    # once it is UTF-8 (50 characters of three bytes each).
    ("30002.inf", b"N \xad\x5b\x80\xb2\xfa\nA " + ("林" * 50).encode("cp950") + b"\n"),
    # No N line, numbers that do not read, a YN without separator and a
    # TYPE code the rules do not know.
    ("30003.inf", "A 張月華\nK abc\nM 12abc\nYN 201005\nTYPE 7\n".encode("cp950")),
    # A song id beyond the 32-bit range.
    ("99999999999.inf", "N 雨夜花\nA 張月華\n".encode("utf-8")),
    # Hong Kong characters (佢嘅歌喺度): decoded from Big5-HKSCS, a note.
    ("30005.inf", "N 佢嘅歌喺度\nA 陳曉風\n".encode("big5-hkscs")),
    # The song id of 30001.inf again: the later file replaces it.
    ("30001_copy.inf", "N 望春風\nA 陳曉風\n".encode("utf-8")),
]

CR_ROWS = [(10001, 1), (10002, 5), (10004, 2), (10007, 6), (20001, 7), (20004, 2)]


def write(folder, songs, codec, line_end):
    path = os.path.join(HERE, folder)
    os.makedirs(path, exist_ok=True)
    for name, lines in songs:
        end = "\r\n" if name == "10006.inf" else line_end
        text = "".join(line + end for line in lines)
        with open(os.path.join(path, name), "wb") as f:
            f.write(text.encode(codec))


def main():
    write("catalogue", BIG5_SONGS, "cp950", "\n")
    write("catalogue", UTF8_SONGS, "utf-8", "\n")
    broken = os.path.join(HERE, "broken")
    os.makedirs(broken, exist_ok=True)
    for name, data in BROKEN_SONGS:
        with open(os.path.join(broken, name), "wb") as f:
            f.write(data)
    with open(os.path.join(HERE, "cr_tb.csv"), "w", newline="\n") as f:
        for sid, key in CR_ROWS:
            f.write("%d,%d\n" % (sid, key))


if __name__ == "__main__":
    main()
