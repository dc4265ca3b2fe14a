#!/usr/bin/env python3
"""Scores the first text pass's pages against a book's printed margins.

  furniture_heldout.py TRUTH.json OCR.json OUT.json [--lines]

TRUTH.json holds, per page, the OCR lines that are the book's running heads,
feet and page numbers (`furniture`) and the words of everything else
(`body_words`). Prints: furniture lines printed, furniture lines the pass left,
body words it lost (a word diff of the body against the pages it returned),
body lines it dropped whole. With --lines, every line left and every line lost.
"""
import collections
import json
import sys

MARKS = {'#', '##', '###', '####', '```'}


def tokens(text):
    return [w for w in text.split() if w not in MARKS]


def lines(text):
    return [line.strip() for line in text.split('\n') if line.strip()]


def main(argv):
    show = '--lines' in argv
    truth_path, ocr_path, out_path = [a for a in argv[1:] if a != '--lines'][:3]
    truth = json.load(open(truth_path))
    ocr = json.load(open(ocr_path))['pages']
    out = json.load(open(out_path))['pages']
    if len(out) != len(truth):
        print(f'page count differs: {len(out)} out, {len(truth)} in')
        return 1
    printed = left = lost_words = lost_lines = 0
    for k, (t, i, o) in enumerate(zip(truth, ocr, out)):
        out_lines = collections.Counter(lines(o['markdown']))
        in_lines = collections.Counter(lines(i['markdown']))
        furniture = collections.Counter(t['furniture'])
        printed += sum(furniture.values())
        for line, n in furniture.items():
            # The same text may stand in the body too (a number in a table):
            # only what the output holds beyond the body's own count is left.
            kept = min(n, max(0, out_lines[line] - (in_lines[line] - n)))
            left += kept
            if kept and show:
                print(f'  page {k} keeps furniture "{line}"')
        missing = collections.Counter(w for w in t['body_words'] if w not in MARKS) - collections.Counter(
            tokens(o['markdown']))
        lost_words += sum(missing.values())
        body_in = in_lines - furniture
        gone = body_in - out_lines
        lost_lines += sum(gone.values())
        if show:
            for line in gone:
                print(f'  page {k} loses body line "{line[:100]}"')
            if missing and not gone:
                print(f'  page {k} loses words {sorted(missing.elements())[:20]}')
    print(f'printed={printed} left={left} body_words_lost={lost_words} body_lines_lost={lost_lines}')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
