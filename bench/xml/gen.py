#!/usr/bin/env python3
"""gen.py FILE MEGABYTES: writes an XML document of about that size:
nested records with attributes, text, entity and character references,
CDATA sections and a little non-ASCII text. FILE - is the standard output,
so that a document of any size can be piped without touching the disk."""
import sys

path, megabytes = sys.argv[1], float(sys.argv[2])
target = int(megabytes * 1024 * 1024)

head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
        '<!DOCTYPE catalog [\n'
        '  <!ENTITY company "Ivra Widgets &amp; Co.">\n'
        ']>\n<catalog>\n')

def record(n):
    items = ''.join(
        f'      <item sku="S-{n}-{k}" qty="{k + 1}" price="{(n * 7 + k) % 1000}.99">'
        f'Widget &amp; gadget &lt;{k}&gt; caf&#233; \u2014 &company; no. {n}</item>\n'
        for k in range(n % 4 + 1))
    return (f'  <record id="r{n}" type="order" date="2024-{n % 12 + 1:02d}-{n % 28 + 1:02d}">\n'
            f'    <customer name="Customer {n}" city="Z\u00fcrich" vip="{"yes" if n % 5 == 0 else "no"}"/>\n'
            f'    <items>\n{items}    </items>\n'
            f'    <note><![CDATA[free <text> & such, record {n}]]></note>\n'
            f'    <comment>Delivered on time; the customer was pleased with record {n}.</comment>\n'
            f'  </record>\n')

with (open(path, 'w', encoding='utf-8') if path != '-' else
      open(sys.stdout.fileno(), 'w', encoding='utf-8', closefd=False)) as out:
    out.write(head)
    size = len(head)
    n = 0
    while size < target:
        text = record(n)
        out.write(text)
        size += len(text.encode('utf-8'))
        n += 1
    out.write('</catalog>\n')
