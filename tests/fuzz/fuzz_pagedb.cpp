// Feeds random directory and page file contents to the page-file database,
// then a random sequence of lookups, stores, deletes, walks, reopens and
// cache resizes through two handles on the same files, which share their
// cache. Nothing may crash or hang, and a walk never returns more keys
// than the page file can hold. Starting from empty files, where no damage
// can hide a pair behind a stray duplicate or directory bit, it also
// checks that what a store through one handle reports as stored is
// fetched back through the other, and what a delete removes is gone.
//
// Input: dir length (2 bytes) and bytes, page file length (2 bytes) and
// bytes, then operations of an opcode byte and its operands. Bit 4 of the
// opcode picks the handle that acts.

#include "pageDb.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string base;

struct Input {
    const uint8_t *p;
    size_t n;
    bool Take(size_t k, const uint8_t **out) {
        if (k > n) {
            return false;
        }
        *out = p;
        p += k;
        n -= k;
        return true;
    }
    int Byte() {
        const uint8_t *b;
        return Take(1, &b) ? *b : -1;
    }
};

void WriteWhole(const std::string &path, const uint8_t *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        abort();
    }
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        abort();
    }
    close(fd);
}

bool FileSection(Input *in, const std::string &path, size_t limit, bool *empty) {
    int hi = in->Byte(), lo = in->Byte();
    if (hi < 0 || lo < 0) {
        return false;
    }
    size_t len = ((hi << 8) | lo) % (limit + 1);
    const uint8_t *data;
    if (!in->Take(len, &data)) {
        return false;
    }
    WriteWhole(path, data, len);
    *empty = *empty && len == 0;
    return true;
}

off_t PageFileSize() {
    struct stat st;
    return stat((base + ".pag").c_str(), &st) == 0 ? st.st_size : 0;
}

// Walks at most what the page file can hold; aborts on more.
void Walk(PageDb *db, bool first) {
    if (PageFileSize() > (8 << 20)) {
        return;
    }
    long limit = (PageFileSize() / PAGEDB_PAGE_SIZE + 1) * 255;
    long seen = 0;
    PageDbItem k = first ? PageDbFirstKey(db) : PageDbNextKey(db);
    for (; k.dptr; k = PageDbNextKey(db)) {
        if (k.dsize < 0 || k.dsize > PAGEDB_PAGE_SIZE || ++seen > limit) {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/fuzz_pagedbXXXXXX";
    if (!mkdtemp(tmpl)) {
        abort();
    }
    base = std::string(tmpl) + "/db";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in = {data, size};
    bool sound = true;
    if (!FileSection(&in, base + ".dir", 512, &sound)
            || !FileSection(&in, base + ".pag", 8192, &sound)) {
        return 0;
    }
    PageDb *dbs[2] = {PageDbOpen(base.c_str(), O_RDWR, 0644),
                      PageDbOpen(base.c_str(), O_RDWR, 0644)};
    if (dbs[0] == nullptr || dbs[1] == nullptr) {
        abort();
    }
    char value[PAGEDB_PAGE_SIZE + 100];
    for (int ops = 0; ops < 64; ops++) {
        int op = in.Byte(), klen = in.Byte();
        const uint8_t *kbytes;
        if (op < 0 || klen < 0 || !in.Take(1 + klen % 8, &kbytes)) {
            break;
        }
        PageDb *&db = dbs[(op >> 4) & 1];
        PageDb *other = dbs[1 - ((op >> 4) & 1)];
        PageDbItem key = {reinterpret_cast<const char *>(kbytes), 1 + klen % 8};
        int vlen = (klen * 5) % (PAGEDB_PAGE_SIZE + 50);
        memset(value, op, vlen);
        PageDbItem val = {value, vlen};
        switch (op % 8) {
        case 0:
            PageDbFetch(db, key);
            break;
        case 1:
        case 2: {
            int mode = op % 8 == 1 ? PAGEDB_REPLACE : PAGEDB_INSERT;
            int r = PageDbStore(db, key, val, mode);
            PageDbItem got = PageDbFetch(other, key);
            bool wrong = (r == 0 && (got.dsize != vlen || memcmp(got.dptr, value, vlen) != 0))
                    || (r == 1 && got.dptr == nullptr);
            if (sound && wrong) {
                abort();
            }
            break;
        }
        case 3:
            if (PageDbDelete(db, key) == 0 && sound && PageDbFetch(other, key).dptr != nullptr) {
                abort();
            }
            break;
        case 4:
            PageDbFirstKey(db);
            break;
        case 5:
            PageDbNextKey(db);
            break;
        case 6:
            Walk(db, (op & 8) != 0);
            break;
        case 7:
            PageDbClose(db);
            db = PageDbOpen(base.c_str(), (op & 8) ? O_RDONLY : O_RDWR, 0644);
            if (db == nullptr) {
                abort();
            }
            PageDbSetCacheSize(db, (op & 32) ? 0 : PAGEDB_CACHE_DEFAULT);
            break;
        }
    }
    Walk(dbs[0], true);
    PageDbClose(dbs[0]);
    PageDbClose(dbs[1]);
    return 0;
}
