// pagedb_bench DIR COUNT [ROUNDS]: the page-file database called directly,
// with the workload of the Tcl benchmark (keys of 16 bytes, values of 100
// bytes, both stored with a terminating zero byte as the storage class
// stores them). Prints one line "operation ops/s" per step (store, fetch in
// random order, refetch of a working set of 2000 keys, replace of its
// values, iterate, delete; fetch and refetch the best of ROUNDS, default 3),
// then the rates of bare 1 KB pread and pwrite calls at random pages of a
// dense file. Each step is preceded by a call of getppid, where callgrind
// cuts its count (bench.tcl counts instructions per step so).

#include "pageDb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

double Rate(int count, std::chrono::steady_clock::time_point start) {
    std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
    return count / secs.count();
}

// The step boundary that callgrind is told to dump its count at.
void Mark() {
    (void) getppid();
}

// The best rate of rounds runs of a step of count operations; false when
// one of them failed.
template <class Step>
bool Best(const char *name, int rounds, int count, Step step) {
    double best = 0;
    for (int r = 0; r < rounds; r++) {
        auto start = std::chrono::steady_clock::now();
        if (!step()) {
            fprintf(stderr, "%s: key missing\n", name);
            return false;
        }
        best = std::max(best, Rate(count, start));
    }
    printf("%s %.0f\n", name, best);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: pagedb_bench dir count ?rounds?\n");
        return 2;
    }
    std::string base = std::string(argv[1]) + "/direct";
    int count = atoi(argv[2]);
    int rounds = argc == 4 ? atoi(argv[3]) : 3;
    PageDb *db = PageDbOpen(base.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (db == nullptr) {
        perror(base.c_str());
        return 1;
    }
    std::vector<std::string> keys;
    char buf[32];
    for (int i = 0; i < count; i++) {
        snprintf(buf, sizeof(buf), "key%013d", i);
        keys.emplace_back(buf, 17);  // 16 bytes and the terminating zero
    }
    std::string value(100, 'v');
    PageDbItem val = {value.c_str(), 101};

    Mark();
    auto start = std::chrono::steady_clock::now();
    for (const std::string &k : keys) {
        if (PageDbStore(db, {k.data(), 17}, val, PAGEDB_REPLACE) != 0) {
            perror("store");
            return 1;
        }
    }
    printf("store %.0f\n", Rate(count, start));

    std::vector<std::string> shuffled = keys;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));
    Mark();
    if (!Best("fetch", rounds, count, [&] {
            for (const std::string &k : shuffled) {
                if (PageDbFetch(db, {k.data(), 17}).dptr == nullptr) {
                    return false;
                }
            }
            return true;
        })) {
        return 1;
    }

    const int working = std::min(count, 2000);
    Mark();
    if (!Best("refetch", rounds, count, [&] {
            for (int i = 0; i < count; i++) {
                if (PageDbFetch(db, {shuffled[i % working].data(), 17}).dptr == nullptr) {
                    return false;
                }
            }
            return true;
        })) {
        return 1;
    }

    Mark();
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) {
        if (PageDbStore(db, {shuffled[i % working].data(), 17}, val, PAGEDB_REPLACE) != 0) {
            perror("replace");
            return 1;
        }
    }
    printf("replace %.0f\n", Rate(count, start));

    Mark();
    start = std::chrono::steady_clock::now();
    int n = 0;
    for (PageDbItem k = PageDbFirstKey(db); k.dptr; k = PageDbNextKey(db)) {
        n++;
    }
    printf("iterate %.0f\n", Rate(n, start));
    if (n != count) {
        fprintf(stderr, "iterate: %d keys, expected %d\n", n, count);
        return 1;
    }

    Mark();
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i += 2) {
        if (PageDbDelete(db, {shuffled[i].data(), 17}) != 0) {
            perror("delete");
            return 1;
        }
    }
    printf("delete %.0f\n", Rate((count + 1) / 2, start));
    Mark();
    PageDbClose(db);

    // The floor under every uncached operation: one bare 1 KB positioned
    // read or write at a random page of a dense 16 MB file.
    const int pages = 16384;
    std::string floorName = std::string(argv[1]) + "/floor";
    int fd = open(floorName.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    char page[PAGEDB_PAGE_SIZE] = {};
    for (int i = 0; i < pages; i++) {
        if (write(fd, page, sizeof(page)) != sizeof(page)) {
            perror(floorName.c_str());
            return 1;
        }
    }
    std::mt19937 rng(7);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) {
        if (pread(fd, page, sizeof(page), off_t(rng() % pages) * PAGEDB_PAGE_SIZE) < 0) {
            perror("pread");
            return 1;
        }
    }
    printf("pread %.0f\n", Rate(count, start));
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) {
        if (pwrite(fd, page, sizeof(page), off_t(rng() % pages) * PAGEDB_PAGE_SIZE) < 0) {
            perror("pwrite");
            return 1;
        }
    }
    printf("pwrite %.0f\n", Rate(count, start));
    close(fd);
    return 0;
}
