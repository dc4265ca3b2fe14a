#!/usr/bin/env python3
"""Counts a book's printed heads, feet and page numbers that the editor still
shows, page by page (the editor's pages as tests/e2e/furniture_roads.mjs
writes them), and the same in an EPUB's chapters.

  furniture_roads_score.py TRUTH.tsv EDITOR_PAGES.json [BOOK.epub]

An editor line counts as furniture when it is made wholly of the band lines
printed on its page (a head and its number on one line, in either order),
compared without spaces or case, as the stand-in OCR may split small capitals.
"""
import collections
import json
import re
import sys
import zipfile


def norm(text):
    return re.sub(r'\s+', '', text).casefold()


def consumed(line, parts):
    """The band lines that make up `line` wholly, or None."""
    rest, used = norm(line), []
    while rest:
        for p in sorted(parts, key=len, reverse=True):
            if p and (rest.startswith(p) or rest.endswith(p)):
                rest = rest[len(p):] if rest.startswith(p) else rest[:-len(p)]
                used.append(p)
                break
        else:
            return None
    return used or None


def main(argv):
    truth = collections.defaultdict(list)
    for row in open(argv[1], encoding='utf-8'):
        page, edge, text = row.rstrip('\n').split('\t', 2)
        truth[int(page)].append(text)
    pages = json.load(open(argv[2]))
    printed = sum(len(v) for v in truth.values())
    left = 0
    shown = []
    for k, text in enumerate(pages):
        parts = [norm(t) for t in truth.get(k, [])]
        for line in text.split('\n'):
            used = consumed(line, parts) if line.strip() else None
            if used:
                left += len(used)
                shown.append((k + 1, line.strip()))
    print(f'editor: printed={printed} left={left}')
    for page, line in shown[:40]:
        print(f'  editor page {page}: "{line}"')
    if len(argv) > 3:
        band = {norm(t) for v in truth.values() for t in v if not re.fullmatch(r'[0-9ivxlc]+', t)}
        book = zipfile.ZipFile(argv[3])
        paragraphs = []
        for name in book.namelist():
            if re.search(r'chapter_\d+\.xhtml$', name):
                html = book.read(name).decode('utf-8')
                for m in re.finditer(r'<(p|h[1-6])\b[^>]*>(.*?)</\1>', html, re.S):
                    paragraphs.append(re.sub(r'<[^>]+>', '', m.group(2)))
        hits = [p for p in paragraphs if norm(p) in band]
        print(f'epub: paragraphs={len(paragraphs)} that are a printed head (numbers aside)={len(hits)}')
        for p in collections.Counter(hits).most_common(8):
            print(f'  {p[1]} x "{p[0]}"')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
