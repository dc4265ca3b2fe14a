#!/usr/bin/python3
"""Scanned copies of a book for the furniture rule (see furniture_scan.sh).

  furniture_scan.py degrade PAGE.pgm OUT.jpg
  furniture_scan.py pages BOOK_DIR
  furniture_scan.py score BOOK_DIR OUT.json

degrade: a light, reproducible scanner look: a rotation of 0.3-0.6 degrees,
a little blur, noise of at most +-24 grey levels, JPEG quality 70. The angle
and the noise come from a hash of the page's file name, so a rerun gives the
same images.

pages: BOOK_DIR/scan/p-*.hocr (tesseract) as the OCR service answers:
scan/ocr.json (paragraph lines joined, lines in larger type as '#' headings,
monospaced blocks fenced, a head's or foot's parts on one row joined into one
line) and scan/truth.json: per page, the OCR rows that lie in the book's
margins (bands.json, the limits the text-layer truth uses) and the OCR's
body words.

score: prints, for the first text pass's OUT.json:
  printed   head/foot rows the text layer prints (truth.json),
  read      OCR margin rows that match one of those (tolerantly, below),
  left      of these, how many the pass kept,
  stray     OCR margin rows that match none (a rule or speck read as
            characters, a number misread beyond recognition), stray_left kept,
  body_words the OCR read outside the margins, and
  body_words_lost  the OCR's own body words missing from OUT (the pass can
            only keep what the OCR read, so its slips are not counted),
  headings_lost    '#' lines of the OCR answer missing from OUT.
An OCR row matches a printed one on the same page when their letters and
digits (case folded) are at least 60 % alike (difflib ratio) or, for short
rows such as "- 12 -" read as "~12-", are the same letters and digits.
"""
import collections
import difflib
import hashlib
import json
import os
import re
import statistics
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from furniture_heldout_pages import close_gaps, is_mono, join_paragraph, rows, split_margins  # noqa: E402

DPI = 200
NS = '{http://www.w3.org/1999/xhtml}'
MARKS = {'#', '##', '###', '####', '```'}


def degrade(src, dst):
    from PIL import Image, ImageChops, ImageFilter
    img = Image.open(src).convert('L')
    seed = hashlib.sha256(os.path.basename(src).encode()).digest()
    angle = (0.3 + 0.3 * seed[0] / 255) * (1 if seed[1] & 1 else -1)
    img = img.rotate(angle, resample=Image.BICUBIC, fillcolor=255)
    img = img.filter(ImageFilter.GaussianBlur(0.6))
    noise = Image.frombytes('L', img.size, hashlib.shake_256(seed).digest(img.size[0] * img.size[1]))
    up = noise.point(lambda v: (v - 128) * 24 // 127 if v >= 128 else 0)
    down = noise.point(lambda v: (128 - v) * 24 // 128 if v < 128 else 0)
    img = ImageChops.subtract(ImageChops.add(img, up), down)
    img.save(dst, 'JPEG', quality=70, dpi=(DPI, DPI))


def title_field(el, key):
    m = re.search(key + r' ([-\d. ]+)', el.get('title', ''))
    return [float(v) for v in m.group(1).split()] if m else []


def hocr_pars(path):
    """Paragraphs of one hocr page, each a list of lines in the shape
    furniture_heldout_pages.py uses (boxes in points), plus 'size'."""
    root = ET.parse(path).getroot()
    pars = []
    for p in root.iter(NS + 'p'):
        lines = []
        for span in p.iter(NS + 'span'):
            if not span.get('class', '').startswith('ocr_') or span.get('class') == 'ocrx_word':
                continue
            words = []
            for w in span.iter(NS + 'span'):
                if w.get('class') == 'ocrx_word' and ''.join(w.itertext()).strip():
                    x0, y0, x1, y1 = (v * 72 / DPI for v in title_field(w, 'bbox'))
                    words.append((''.join(w.itertext()).strip(), x0, y0, x1, y1))
            if not words:
                continue
            x0, y0, x1, y1 = (v * 72 / DPI for v in title_field(span, 'bbox'))
            size = (title_field(span, 'x_size') or [y1 - y0])[0] * 72 / DPI
            lines.append(dict(x0=x0, y0=y0, x1=x1, y1=y1, size=size, words=words))
        # A heading and its paragraph may come as one: cut where the type size changes.
        run = []
        for line in lines:
            if run and not 1 / 1.15 < line['size'] / run[-1]['size'] < 1.15:
                pars.append(run)
                run = []
            run.append(line)
        if run:
            pars.append(run)
    return pars


def text(line):
    return close_gaps(' '.join(w[0] for w in line['words']))


def pages(book):
    scan = os.path.join(book, 'scan')
    names = sorted((n for n in os.listdir(scan) if n.endswith('.hocr')), key=lambda n: int(re.sub(r'\D', '', n)))
    cfg = json.load(open(os.path.join(book, 'bands.json')))
    all_pars = [hocr_pars(os.path.join(scan, n)) for n in names]
    body_size = statistics.median(l['size'] for ps in all_pars for p in ps for l in p)
    ocr, truth = [], []
    for k, pars in enumerate(all_pars):
        head, foot, body = split_margins(k, pars, cfg)
        md, furniture, words = [], [], []
        for r in rows(head):
            t = ' '.join(text(l) for l in r)
            md += [t, '']
            furniture.append(t)
        for par in body:
            texts = [text(l) for l in par]
            size = statistics.median(l['size'] for l in par)
            if is_mono(par):
                md += ['```'] + texts + ['```', '']
                words += ' '.join(texts).split()
                continue
            t = join_paragraph(texts)
            words += t.split()
            if size >= 1.15 * body_size and len(par) <= 3:
                t = '#' * (1 if size >= 1.6 * body_size else 2 if size >= 1.3 * body_size else 3) + ' ' + t
            md += [t, '']
        for r in rows(foot):
            t = ' '.join(text(l) for l in r)
            md += [t, '']
            furniture.append(t)
        ocr.append(dict(index=k, markdown='\n'.join(md).strip() + '\n'))
        truth.append(dict(furniture=furniture, body_words=words))
    json.dump(dict(pages=ocr), open(os.path.join(scan, 'ocr.json'), 'w'), ensure_ascii=False, indent=2)
    json.dump(truth, open(os.path.join(scan, 'truth.json'), 'w'), ensure_ascii=False)


def norm(s):
    return ' '.join(re.findall(r'\w+', s.casefold()))


def matches(read, printed):
    a, b = norm(read), norm(printed)
    return difflib.SequenceMatcher(None, a, b).ratio() >= 0.6 or a.replace(' ', '') == b.replace(' ', '') != ''


def lines(md):
    return [line.strip() for line in md.split('\n') if line.strip()]


def score(book, out_path, show):
    printed_rows = json.load(open(os.path.join(book, 'truth.json')))
    scan = json.load(open(os.path.join(book, 'scan', 'truth.json')))
    ocr = json.load(open(os.path.join(book, 'scan', 'ocr.json')))['pages']
    out = json.load(open(out_path))['pages']
    if not len(out) == len(ocr) == len(scan) == len(printed_rows):
        print(f'page counts differ: {len(out)} out, {len(ocr)} OCR, {len(printed_rows)} truth')
        return 1
    n = collections.Counter()
    for k, (p, s, i, o) in enumerate(zip(printed_rows, scan, ocr, out)):
        out_lines = collections.Counter(lines(o['markdown']))
        in_lines = collections.Counter(lines(i['markdown']))
        unmatched = list(p['furniture'])
        n['printed'] += len(unmatched)
        for row in s['furniture']:
            hit = next((t for t in unmatched if matches(row, t)), None)
            kind = 'read' if hit is not None else 'stray'
            if hit is not None:
                unmatched.remove(hit)
            # The same text may stand in the body too: only what OUT holds beyond it is left.
            kept = out_lines[row] > in_lines[row] - s['furniture'].count(row)
            n[kind] += 1
            n['left' if hit is not None else 'stray_left'] += kept
            if show and (kept or hit is None):
                print(f'  page {k} {kind} "{row}"' + (' left' if kept else '') + (f' (printed "{hit}")' if hit else ''))
        if show:
            for t in unmatched:
                print(f'  page {k} not read by the OCR: "{t}"')
        words = collections.Counter(w for w in s['body_words'] if w not in MARKS)
        missing = words - collections.Counter(w for w in o['markdown'].split() if w not in MARKS)
        n['body_words'] += sum(words.values())
        n['body_words_lost'] += sum(missing.values())
        heads = collections.Counter(l for l in lines(i['markdown']) if l.startswith('#'))
        n['headings'] += sum(heads.values())
        n['headings_lost'] += sum((heads - out_lines).values())
        if show and missing:
            print(f'  page {k} loses words {sorted(missing.elements())[:20]}')
    print(' '.join(f'{key}={n[key]}' for key in ('printed', 'read', 'left', 'stray', 'stray_left', 'body_words', 'body_words_lost',
                                                   'headings', 'headings_lost')))
    return 0


if __name__ == '__main__':
    cmd, args = sys.argv[1], [a for a in sys.argv[2:] if a != '--lines']
    if cmd == 'degrade':
        degrade(*args)
    elif cmd == 'pages':
        pages(*args)
    else:
        sys.exit(score(args[0], args[1], '--lines' in sys.argv))
