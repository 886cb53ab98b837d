#!/usr/bin/env python3
"""count.py FILE ?buffer?: parses FILE from memory with xml.parsers.expat,
counting elements and characters; with "buffer", adjacent text comes as one
piece (buffer_text). Prints seconds elements characters."""
import sys, time
from xml.parsers import expat

def main():
    with open(sys.argv[1], 'rb') as f:
        data = f.read()
    elements = chars = 0
    def start(name, attrs):
        nonlocal elements
        elements += 1
    def end(name):
        pass
    def text(data):
        nonlocal chars
        chars += len(data)
    p = expat.ParserCreate()
    p.StartElementHandler = start
    p.EndElementHandler = end
    p.CharacterDataHandler = text
    p.buffer_text = len(sys.argv) > 2 and sys.argv[2] == 'buffer'
    t0 = time.perf_counter()
    p.Parse(data, True)
    t1 = time.perf_counter()
    print(f'{t1 - t0:.6f} {elements} {chars}')

main()
