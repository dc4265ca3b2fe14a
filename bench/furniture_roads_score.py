#!/usr/bin/env python3
"""Counts a book's printed heads, feet and page numbers that the editor still
shows, page by page (the editor's pages as tests/e2e/furniture_roads.mjs
writes them), and the same in an EPUB's chapters.

  furniture_roads_score.py TRUTH.tsv OCR.json EDITOR_PAGES.json [BOOK.epub]

An editor line counts as furniture when it is made wholly of the band lines
printed on its page (a head and its number on one line, in either order),
compared without spaces or case, as the stand-in OCR may split small capitals,
unless the page's body holds the same line (OCR.json, as furniture_heldout_pages.py
makes it: a section's title under a head that repeats it).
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
        for p in sorted(parts, key=lambda p: (-len(p), p)):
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
    body = []
    for k, page in enumerate(json.load(open(argv[2]))['pages']):
        lines = [re.sub(r'^#+ ', '', l.strip()) for l in page['markdown'].split('\n') if l.strip()]
        body.append(collections.Counter(norm(l) for l in lines[1:-1]))
    pages = json.load(open(argv[3]))
    printed = sum(len(v) for v in truth.values())
    left = 0
    shown = []
    for k, text in enumerate(pages):
        parts = [norm(t) for t in truth.get(k, [])]
        seen = collections.Counter()
        for line in text.split('\n'):
            used = consumed(line, parts) if line.strip() else None
            if used and k < len(body):
                seen[norm(line)] += 1
                if seen[norm(line)] <= body[k][norm(line)]:
                    used = None
            if used:
                left += len(used)
                shown.append((k + 1, line.strip()))
    print(f'editor: printed={printed} left={left}')
    for page, line in shown[:40]:
        print(f'  editor page {page}: "{line}"')
    if len(argv) > 4:
        # The book has no pages: its lines are held against every page's band
        # lines and the whole body's.
        parts = {norm(t) for v in truth.values() for t in v}
        body_all = collections.Counter()
        for c in body:
            body_all.update(c)
        book = zipfile.ZipFile(argv[4])
        lines = []
        for name in sorted(book.namelist()):
            if re.search(r'chapter_\d+\.xhtml$', name):
                html = book.read(name).decode('utf-8')
                html = re.sub(r'<br\s*/?>|</p>|</h[1-6]>|</li>|</div>', '\n', html)
                text = re.sub(r'<[^>]+>', '', html)
                lines += [l.strip() for l in text.split('\n') if l.strip()]
        seen = collections.Counter()
        left_lines = []
        for line in lines:
            if consumed(line, parts):
                seen[norm(line)] += 1
                if seen[norm(line)] > body_all[norm(line)]:
                    left_lines.append(line)
        print(f'epub: lines={len(lines)} made wholly of printed band lines, beyond the body\'s own={len(left_lines)}')
        for line, n in collections.Counter(left_lines).most_common(12):
            print(f'  {n} x "{line}"')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
