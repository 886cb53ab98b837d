# gdbm_bench.py DIR COUNT [ROUNDS]     rates of Python's dbm.gnu
# gdbm_bench.py -trace DIR COUNT OPS   the phases, OPS operations each, for
#                                    counting under strace
#
# The workload of bench.tcl: COUNT pairs of 16-byte keys and 100-byte
# values stored, fetched in random order, a working set of WORKING keys
# fetched again and again and its values replaced, all keys walked, half
# of them deleted. Prints one line "step ops/s" per step (fetch and
# refetch the best of ROUNDS, default 3). Each step is preceded by a call
# of getppid, where callgrind cuts its count. dbm.gnu keeps written
# buckets in its own cache and writes them out later (at the latest when
# the file is closed), where Storage=Sdbm writes every store through
# before it returns.

import dbm.gnu
import os
import random
import sys
import time

WORKING = 2000


def mark(phase):
    os.path.exists("/ivra-bench-phase/" + phase)


def workload(count):
    keys = [b"key%013d" % i for i in range(count)]
    shuffled = keys[:]
    random.Random(42).shuffle(shuffled)
    working = shuffled[:WORKING] * (count // WORKING)
    return keys, shuffled, working, b"v" * 100


def rate(count, fn, rounds=1):
    os.getppid()    # the step boundary for callgrind
    best = 0
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = max(best, count / (time.perf_counter() - start))
    return best


def fetch_all(db, keys):
    for k in keys:
        db[k]


def main():
    trace = sys.argv[1] == "-trace"
    if trace:
        directory, count, ops = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    else:
        directory, count = sys.argv[1], int(sys.argv[2])
        rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    keys, shuffled, working, value = workload(count)
    db = dbm.gnu.open(os.path.join(directory, "gdbm" + ("-traced" if trace else "")), "n")

    def store(ks):
        for k in ks:
            db[k] = value

    def walk():
        n = 0
        k = db.firstkey()
        while k is not None:
            n += 1
            k = db.nextkey(k)
        if n != count:
            raise SystemExit("walk lost keys")

    def delete(ks):
        for k in ks:
            del db[k]

    if trace:
        mark("gdbm-store")
        store(keys[:ops])
        mark("end")
        store(keys[ops:])
        mark("gdbm-fetch-random")
        fetch_all(db, shuffled[:ops])
        mark("gdbm-refetch")
        fetch_all(db, working[:ops])
        mark("end")
        db.close()
        return
    half = shuffled[::2]
    print("store %.0f" % rate(count, lambda: store(keys)))
    print("fetch %.0f" % rate(count, lambda: fetch_all(db, shuffled), rounds))
    print("refetch %.0f" % rate(len(working), lambda: fetch_all(db, working), rounds))
    print("replace %.0f" % rate(len(working), lambda: store(working)))
    print("iterate %.0f" % rate(count, walk))
    print("delete %.0f" % rate(len(half), lambda: delete(half)))
    os.getppid()
    db.close()


main()
