#!/usr/bin/env python3
"""A book's OCR pages and its printed margins, from the PDF's text layer.

  furniture_heldout_pages.py DIR...

Each DIR holds selected.pdf (the pages as the conversion cuts them) and
bands.json, the book's margins as seen on renders of its pages (pdftoppm):
{"head": Y, "foot": Y, "skip": [pages]} in points from the page's top; a line
whose box lies wholly above "head" is printed in the head band, wholly below
"foot" in the foot band; null: the book prints nothing there; "skip": pages
whose edge text is no furniture (a cover drawn as text). Writes into DIR:

truth.tsv: the lines printed in the head and foot bands (page, edge, text), from
pdftotext's own line boxes (pdftotext -bbox-layout) and those limits.

ocr.json: each page as the OCR service answers it: paragraph lines joined,
lines in larger type as '#' headings, monospaced blocks fenced, small-capital
gaps closed ("L AYING" -> "LAYING"), a head's parts on one row joined left to
right into one line at the page's top (and a foot's at its bottom).
truth.json: per page, the OCR lines that are furniture and the body's words.
"""
import json, os, re, statistics, subprocess, sys
import xml.etree.ElementTree as ET


NS = '{http://www.w3.org/1999/xhtml}'

def load_pages(path):
    """Pages of the pdftotext -bbox-layout file: each a dict with w, h, blocks;
    a block is a list of lines; a line is dict(y0, y1, x0, x1, words=[(text,x0,y0,x1,y1)])."""
    raw = open(path, encoding='utf-8', errors='replace').read()
    raw = re.sub(r'[\x00-\x08\x0b\x0c\x0e-\x1f]', '', raw)
    root = ET.fromstring(raw)
    pages = []
    for p in root.iter(NS + 'page'):
        blocks = []
        for b in p.iter(NS + 'block'):
            lines = []
            for l in b.iter(NS + 'line'):
                words = [(w.text or '', float(w.get('xMin')), float(w.get('yMin')), float(w.get('xMax')), float(w.get('yMax')))
                         for w in l.iter(NS + 'word')]
                words = [w for w in words if w[0].strip()]
                if not words: continue
                lines.append(dict(x0=float(l.get('xMin')), y0=float(l.get('yMin')), x1=float(l.get('xMax')), y1=float(l.get('yMax')), words=words))
            if lines: blocks.append(lines)
        pages.append(dict(w=float(p.get('width')), h=float(p.get('height')), blocks=blocks))
    return pages
def words_text(line): return ' '.join(w[0] for w in line['words'])


SMALLCAP_GAP = re.compile(r'\b([A-Z]) (?=[A-Z]{2,}\b)')

def close_gaps(s):
    return SMALLCAP_GAP.sub(r'\1', s)

def line_text(line):
    return close_gaps(words_text(line))

def is_mono(lines):
    """A block set in a fixed-width face: every word of two letters or more
    has the same advance per character (within 4 %) across the block."""
    per = []
    for l in lines:
        for (t, x0, y0, x1, y1) in l['words']:
            if len(t) >= 2:
                per.append((x1 - x0) / len(t))
    if len(per) < 3:
        return False
    m = statistics.mean(per)
    return m > 0 and statistics.pstdev(per) / m < 0.04

def rows(lines):
    """Lines grouped by vertical overlap, top-down, each row left to right."""
    out = []
    for l in sorted(lines, key=lambda l: (l['y0'], l['x0'])):
        for r in out:
            if l['y0'] < r[0]['y1'] and r[0]['y0'] < l['y1']:
                r.append(l)
                break
        else:
            out.append([l])
    return [sorted(r, key=lambda l: l['x0']) for r in out]

def join_paragraph(texts):
    s = ''
    for t in texts:
        if not s:
            s = t
        elif s.endswith('-') and len(s) > 1 and s[-2].isalpha() and t[:1].islower():
            s = s[:-1] + t
        else:
            s += ' ' + t
    return s

def split_margins(k, blocks, cfg):
    """Page k's lines in the head band, in the foot band, and the body's
    blocks without them (bands.json's limits; its "skip" pages have none)."""
    head, foot, body = [], [], []
    for b in blocks:
        kept = []
        for l in b:
            if k not in cfg['skip'] and cfg['head'] is not None and l['y1'] <= cfg['head']:
                head.append(l)
            elif k not in cfg['skip'] and cfg['foot'] is not None and l['y0'] >= cfg['foot']:
                foot.append(l)
            else:
                kept.append(l)
        if kept:
            body.append(kept)
    return head, foot, body


def main(ident):
    d = ident
    pdf = os.path.join(d, 'selected.pdf')
    html = os.path.join(d, 'bbox.html')
    if not os.path.exists(html):
        subprocess.run(['pdftotext', '-q', '-bbox-layout', pdf, html], check=True)
    pages = load_pages(html)
    with open(os.path.join(d, 'bands.json')) as f:
        cfg = json.load(f)
    heights = [l['y1'] - l['y0'] for p in pages for b in p['blocks'] for l in b]
    body_h = statistics.median(heights)
    truth_rows, ocr, truth = [], [], []
    for k, p in enumerate(pages):
        head, foot, body_blocks = split_margins(k, p['blocks'], cfg)
        for edge, ls in (('head', head), ('foot', foot)):
            for l in sorted(ls, key=lambda l: (l['y0'], l['x0'])):
                truth_rows.append(f"{k}\t{edge}\t{words_text(l)}")
        md, furn, body_words = [], [], []
        for r in rows(head):
            t = ' '.join(line_text(l) for l in r)
            md.append(t); md.append(''); furn.append(t)
        for b in body_blocks:
            texts = [line_text(l) for l in b]
            h = statistics.median([l['y1'] - l['y0'] for l in b])
            if is_mono(b):
                md += ['```'] + texts + ['```', '']
                body_words += ' '.join(texts).split()
            elif h >= 1.15 * body_h and len(b) <= 3:
                level = 1 if h >= 1.6 * body_h else 2 if h >= 1.3 * body_h else 3
                t = join_paragraph(texts)
                md += ['#' * level + ' ' + t, '']
                body_words += t.split()
            else:
                t = join_paragraph(texts)
                md += [t, '']
                body_words += t.split()
        for r in rows(foot):
            t = ' '.join(line_text(l) for l in r)
            md.append(t); md.append(''); furn.append(t)
        ocr.append(dict(index=k, markdown='\n'.join(md).strip() + '\n'))
        truth.append(dict(furniture=furn, body_words=body_words))
    with open(os.path.join(d, 'truth.tsv'), 'w') as f:
        f.write('\n'.join(truth_rows) + ('\n' if truth_rows else ''))
    with open(os.path.join(d, 'ocr.json'), 'w') as f:
        json.dump(dict(pages=ocr), f, ensure_ascii=False, indent=2)
    with open(os.path.join(d, 'truth.json'), 'w') as f:
        json.dump(truth, f, ensure_ascii=False)
    print(f"{ident}: {len(pages)} pages, {len(truth_rows)} printed band lines, "
          f"{sum(len(t['furniture']) for t in truth)} furniture OCR lines, "
          f"{sum(len(t['body_words']) for t in truth)} body words")

if __name__ == '__main__':
    for ident in sys.argv[1:]:
        main(ident)
