// Unit tests of the page-file database: file format byte for byte, limits,
// splits, iteration, failures that must not lose data, and damaged files.

#include "pageDb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Write faults. This program's pwrite stands in front of the system's, so
// that a test can make the Nth write from now fail with EIO, or end the
// process before it is made, as a kill at that write would.
namespace {

using PwriteFn = ssize_t (*)(int, const void *, size_t, off_t);
long g_writes = 0;		// writes made so far
long g_faultAt = 0;		// the write that faults, 0 = none
bool g_faultExits = false;	// the faulting write ends the process

ssize_t FaultingWrite(PwriteFn real, int fd, const void *buf, size_t n, off_t off) {
    if (++g_writes == g_faultAt) {
        if (g_faultExits) {
            _exit(77);
        }
        errno = EIO;
        return -1;
    }
    return real(fd, buf, n, off);
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
    static PwriteFn real = reinterpret_cast<PwriteFn>(dlsym(RTLD_NEXT, "pwrite"));
    return FaultingWrite(real, fd, buf, n, off);
}

extern "C" ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off) {
    static PwriteFn real = reinterpret_cast<PwriteFn>(dlsym(RTLD_NEXT, "pwrite64"));
    return FaultingWrite(real, fd, buf, n, off);
}

// Reads are counted, to show what the page cache saves, and the Nth read
// from now can be made to fail with EIO.
namespace {
using PreadFn = ssize_t (*)(int, void *, size_t, off_t);
long g_reads = 0;
long g_readFaultAt = 0;		// the read that fails, 0 = none

ssize_t FaultingRead(PreadFn real, int fd, void *buf, size_t n, off_t off) {
    if (++g_reads == g_readFaultAt) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, n, off);
}
}  // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t off) {
    static PreadFn real = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, "pread"));
    return FaultingRead(real, fd, buf, n, off);
}

extern "C" ssize_t pread64(int fd, void *buf, size_t n, off_t off) {
    static PreadFn real = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, "pread64"));
    return FaultingRead(real, fd, buf, n, off);
}

namespace {

using Bytes = std::vector<unsigned char>;

PageDbItem Item(const std::string &s) { return {s.data(), static_cast<int>(s.size())}; }
std::string Str(PageDbItem it) { return it.dptr ? std::string(it.dptr, it.dsize) : std::string(); }
uint32_t Hash(const std::string &s) { return PageDbHash(s.data(), static_cast<int>(s.size())); }

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), data.size());
}

int Field(const Bytes &file, size_t page, int i) {
    size_t at = page * PAGEDB_PAGE_SIZE + 2 * i;
    return static_cast<int16_t>(file[at] | (file[at + 1] << 8));
}

// The keys of one page of a page file, read with the format's own rules.
std::vector<std::string> PageKeys(const Bytes &file, size_t page) {
    std::vector<std::string> keys;
    if ((page + 1) * PAGEDB_PAGE_SIZE > file.size()) {
        return keys;
    }
    int n = Field(file, page, 0), boundary = PAGEDB_PAGE_SIZE;
    for (int i = 1; i < n; i += 2) {
        int k = Field(file, page, i);
        keys.emplace_back(reinterpret_cast<const char *>(&file[page * PAGEDB_PAGE_SIZE + k]), boundary - k);
        boundary = Field(file, page, i + 1);
    }
    return keys;
}

bool DirBitSet(const Bytes &dir, int64_t bit) {
    size_t byte = static_cast<size_t>(bit / 8);
    return byte < dir.size() && ((dir[byte] >> (bit % 8)) & 1);
}

// A key "<prefix><n>" whose hash satisfies pred, n counting up from *next.
template <class Pred>
std::string KeyWhere(const std::string &prefix, int *next, Pred pred) {
    for (;; ++*next) {
        std::string k = prefix + std::to_string(*next);
        if (pred(Hash(k))) {
            ++*next;
            return k;
        }
    }
}

// Everything the walk returns, in order.
std::vector<std::string> Walk(PageDb *db) {
    std::vector<std::string> keys;
    for (PageDbItem k = PageDbFirstKey(db); k.dptr; k = PageDbNextKey(db)) {
        keys.push_back(Str(k));
    }
    return keys;
}

// Runs fn with fd 2 sent to a file; returns what was written there.
template <class Fn>
std::string CaptureStderr(const std::string &path, Fn fn) {
    fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    dup2(fd, 2);
    close(fd);
    fn();
    dup2(saved, 2);
    close(saved);
    Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

class PageDbTest : public ::testing::Test {
protected:
    std::string dir;
    std::string base;
    PageDb *db = nullptr;

    void SetUp() override {
        char tmpl[] = "/tmp/pagedb_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        base = dir + "/db";
    }
    void TearDown() override {
        if (db) {
            PageDbClose(db);
        }
        std::filesystem::remove_all(dir);
    }
    void Open(int flags = O_RDWR | O_CREAT) {
        if (db) {
            PageDbClose(db);
        }
        db = PageDbOpen(base.c_str(), flags, 0644);
        ASSERT_NE(db, nullptr) << strerror(errno);
    }
    int Store(const std::string &k, const std::string &v, int mode = PAGEDB_REPLACE) {
        return PageDbStore(db, Item(k), Item(v), mode);
    }
    std::string Fetch(const std::string &k) { return Str(PageDbFetch(db, Item(k))); }
    bool Has(const std::string &k) { return PageDbFetch(db, Item(k)).dptr != nullptr; }
    Bytes Pag() { return ReadFile(base + ".pag"); }
    Bytes PageZero() {
        Bytes pag = Pag();
        pag.resize(PAGEDB_PAGE_SIZE);
        return pag;
    }
    Bytes Dir() { return ReadFile(base + ".dir"); }
};

TEST(PageDbHash, SignedBytes) {
    EXPECT_EQ(Hash("\xFF"), 0xFFFFFFFFu);
    EXPECT_EQ(Hash("a"), 97u);
    EXPECT_EQ(Hash("ab"), 97u * 65599u + 98u);
    EXPECT_EQ(Hash(""), 0u);
}

TEST_F(PageDbTest, FirstStoreWritesPageZeroOnly) {
    Open();
    EXPECT_EQ(Pag().size(), 0u);
    EXPECT_EQ(Dir().size(), 0u);
    EXPECT_EQ(PageDbFirstKey(db).dptr, nullptr);
    ASSERT_EQ(Store("key", "value"), 0);
    ASSERT_EQ(Store("k2", ""), 0);

    Bytes expect(PAGEDB_PAGE_SIZE, 0);
    auto put = [&](int i, int v) { expect[2 * i] = v & 0xFF; expect[2 * i + 1] = v >> 8; };
    put(0, 4);
    put(1, 1021);  // "key" at 1021..1023
    put(2, 1016);  // "value" at 1016..1020
    put(3, 1014);  // "k2" at 1014..1015
    put(4, 1014);  // empty value
    memcpy(&expect[1021], "key", 3);
    memcpy(&expect[1016], "value", 5);
    memcpy(&expect[1014], "k2", 2);
    EXPECT_EQ(Pag(), expect);
    EXPECT_EQ(Dir().size(), 0u);
    EXPECT_EQ(Fetch("key"), "value");
    PageDbItem empty = PageDbFetch(db, Item("k2"));
    EXPECT_NE(empty.dptr, nullptr);
    EXPECT_EQ(empty.dsize, 0);
}

TEST_F(PageDbTest, ArgumentErrors) {
    Open();
    const std::string big(1008, 'x'), k = "k", v = "v";
    struct Case { PageDbItem key, value; int result, err; };
    const Case cases[] = {
        {{nullptr, 0}, Item(v), -1, EINVAL},
        {{k.data(), 0}, Item(v), -1, EINVAL},
        {{k.data(), -1}, Item(v), -1, EINVAL},
        {Item(k), {v.data(), -1}, -1, EINVAL},
        {Item(k), {nullptr, 3}, -1, EINVAL},
        {Item(k), {big.data(), 1007}, 0, 0},
        {Item(k), {big.data(), 1008}, -1, EINVAL},
        {{big.data(), 1008}, {nullptr, 0}, 0, 0},
        {{big.data(), 1009}, {nullptr, 0}, -1, EINVAL},
        // Sizes whose sum overflows an int are refused, nothing is read.
        {Item(k), {big.data(), INT_MAX}, -1, EINVAL},
        {{big.data(), INT_MAX}, {big.data(), INT_MAX}, -1, EINVAL},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(PageDbStore(db, c.key, c.value, PAGEDB_REPLACE), c.result);
        if (c.err) {
            EXPECT_EQ(errno, c.err);
        }
    }
    EXPECT_EQ(Fetch("k"), big.substr(0, 1007));
    errno = 0;
    EXPECT_EQ(PageDbFetch(nullptr, Item("k")).dptr, nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(PageDbFetch(db, Item("")).dptr, nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(PageDbDelete(db, Item("")), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(PageDbDelete(db, Item("missing")), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(PageDbFirstKey(nullptr).dptr, nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(PageDbOpen("", O_RDWR | O_CREAT, 0644), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(PageDbOpen(nullptr, O_RDWR | O_CREAT, 0644), nullptr);
    errno = 0;
    EXPECT_EQ(PageDbOpen((dir + "/missing/db").c_str(), O_RDWR | O_CREAT, 0644), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PageDbTest, InsertKeepsReplaceOverwrites) {
    Open();
    EXPECT_EQ(Store("a", "1", PAGEDB_INSERT), 0);
    EXPECT_EQ(Store("a", "2", PAGEDB_INSERT), 1);
    EXPECT_EQ(Fetch("a"), "1");
    EXPECT_EQ(Store("a", "3", PAGEDB_REPLACE), 0);
    EXPECT_EQ(Fetch("a"), "3");
    EXPECT_EQ(Walk(db), std::vector<std::string>{"a"});
}

TEST_F(PageDbTest, AccessModes) {
    Open(O_WRONLY | O_CREAT);
    EXPECT_EQ(Store("a", "1"), 0);
    EXPECT_EQ(Fetch("a"), "1");
    Open(O_RDONLY);
    EXPECT_EQ(Fetch("a"), "1");
    errno = 0;
    EXPECT_EQ(Store("b", "2"), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(PageDbDelete(db, Item("a")), -1);
    EXPECT_EQ(errno, EPERM);
}

// Only two regular files hold a database: a directory, a device or a fifo
// (whose read-only open would wait for a writer) under either name, or
// one file under both names, is refused at once, for reading and writing.
TEST_F(PageDbTest, OpenRefusesWhatIsNotTwoRegularFiles) {
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::filesystem::create_directory(dir + "/isdir");
    std::filesystem::create_directory(dir + "/isdir/x.pag");
    std::filesystem::create_directory(dir + "/isdir/x.dir");
    std::filesystem::create_directory(dir + "/same");
    for (const char *file : {"/same/x.pag", "/fifo1.real", "/fifo2.real", "/null.real"}) {
        WriteFile(dir + file, {});
    }
    struct Case {
        std::string base, pag, dir;	// base, and what its two names lead to
        int err;
    } cases[] = {
        {dir + "/null", "/dev/null", "/dev/null", EINVAL},
        {dir + "/zero", dir + "/null.real", "/dev/zero", EINVAL},
        {dir + "/fifo1", fifo, dir + "/fifo1.real", EINVAL},
        {dir + "/fifo2", dir + "/fifo2.real", fifo, EINVAL},
        {dir + "/isdir/x", "", "", EISDIR},
        {dir + "/same/x", "", dir + "/same/x.pag", EINVAL},
    };
    for (const Case &c : cases) {
        if (!c.pag.empty()) {
            std::filesystem::create_symlink(c.pag, c.base + ".pag");
        }
        if (!c.dir.empty()) {
            std::filesystem::create_symlink(c.dir, c.base + ".dir");
        }
        for (int flags : {O_RDWR | O_CREAT, O_RDONLY}) {
            SCOPED_TRACE(c.base + (flags == O_RDONLY ? " read-only" : ""));
            errno = 0;
            PageDb *other = PageDbOpen(c.base.c_str(), flags, 0644);
            EXPECT_EQ(other, nullptr);
            EXPECT_EQ(errno, c.err);
            if (other != nullptr) {
                PageDbClose(other);
            }
        }
    }
}

TEST_F(PageDbTest, DeleteMovesLaterPairsUp) {
    Open();
    ASSERT_EQ(Store("one", "1111"), 0);
    ASSERT_EQ(Store("two", "22"), 0);
    ASSERT_EQ(Store("three", "333"), 0);
    ASSERT_EQ(PageDbDelete(db, Item("one")), 0);
    EXPECT_EQ(PageDbDelete(db, Item("one")), -1);
    Bytes pag = Pag();
    EXPECT_EQ(Field(pag, 0, 0), 4);
    EXPECT_EQ(Field(pag, 0, 1), 1021);
    EXPECT_EQ(Field(pag, 0, 2), 1019);
    EXPECT_EQ(Field(pag, 0, 3), 1014);
    EXPECT_EQ(Field(pag, 0, 4), 1011);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&pag[1011]), 13), "333three22two");
    EXPECT_EQ(Fetch("two"), "22");
    EXPECT_EQ(Fetch("three"), "333");
    EXPECT_FALSE(Has("one"));
}

TEST_F(PageDbTest, FullPageSplitsByHashBitZero) {
    Open();
    std::string value(100, 'v');
    std::vector<std::string> order;
    for (int i = 0; Dir().empty(); i++) {
        order.push_back("key" + std::to_string(i));
        ASSERT_EQ(Store(order.back(), value), 0);
    }
    Bytes dirFile = Dir();
    ASSERT_EQ(dirFile.size(), 4096u);
    EXPECT_TRUE(DirBitSet(dirFile, 0));
    EXPECT_EQ(std::count(dirFile.begin(), dirFile.end(), 0), 4095);
    Bytes pag = Pag();
    ASSERT_EQ(pag.size(), 2048u);
    std::vector<std::string> expect[2];
    for (const std::string &k : order) {
        expect[Hash(k) & 1].push_back(k);
    }
    EXPECT_EQ(PageKeys(pag, 0), expect[0]);
    EXPECT_EQ(PageKeys(pag, 1), expect[1]);
    std::vector<std::string> all = expect[0];
    all.insert(all.end(), expect[1].begin(), expect[1].end());
    EXPECT_EQ(Walk(db), all);
    EXPECT_EQ(PageDbNextKey(db).dptr, nullptr);
    for (const std::string &k : order) {
        EXPECT_EQ(Fetch(k), value);
    }
}

// A fetch between two steps of the walk loads another page; the walk
// still returns each key once.
TEST_F(PageDbTest, WalkSurvivesInterleavedFetches) {
    Open();
    std::set<std::string> keys;
    for (int i = 0; i < 300; i++) {
        keys.insert("k" + std::to_string(i));
        ASSERT_EQ(Store("k" + std::to_string(i), std::string(50, 'x')), 0);
    }
    std::multiset<std::string> seen;
    for (PageDbItem k = PageDbFirstKey(db); k.dptr; k = PageDbNextKey(db)) {
        seen.insert(Str(k));
        ASSERT_TRUE(Has("k" + std::to_string(seen.size() * 7 % 300)));
    }
    EXPECT_EQ(seen, std::multiset<std::string>(keys.begin(), keys.end()));
}

TEST_F(PageDbTest, ManyPairsHalfDeletedSurviveReopenAndOtherProcess) {
    Open();
    std::mt19937 rng(12345);
    std::map<std::string, std::string> model;
    std::vector<std::string> keys;
    while (model.size() < 200000) {
        std::string k(1 + rng() % 24, '\0'), v(rng() % 60, '\0');
        for (char &c : k) c = static_cast<char>(rng());
        for (char &c : v) c = static_cast<char>(rng());
        ASSERT_EQ(Store(k, v), 0);
        if (model.emplace(k, v).second) {
            keys.push_back(k);
        } else {
            model[k] = v;
        }
    }
    for (size_t i = 0; i < keys.size(); i += 2) {
        ASSERT_EQ(PageDbDelete(db, Item(keys[i])), 0);
        model.erase(keys[i]);
    }
    Open();
    auto verify = [&]() -> bool {
        std::map<std::string, std::string> seen;
        for (PageDbItem k = PageDbFirstKey(db); k.dptr; k = PageDbNextKey(db)) {
            std::string key = Str(k);
            if (!seen.emplace(key, "").second) {
                return false;
            }
        }
        for (auto &kv : seen) {
            PageDbItem v = PageDbFetch(db, Item(kv.first));
            if (!v.dptr) {
                return false;
            }
            kv.second = Str(v);
        }
        return seen == model;
    };
    EXPECT_TRUE(verify());
    pid_t pid = fork();
    if (pid == 0) {
        PageDbClose(db);
        db = PageDbOpen(base.c_str(), O_RDONLY, 0);
        _exit(db && verify() ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Lookups land where the splits put the pairs, however much of the
// directory walk the cache bound spares them: bounds small and large in
// turn, and keys that share their low hash bits, which take the trie
// deeper than any bound spares.
TEST_F(PageDbTest, LookupsFollowSplitsAtEveryCacheBound) {
    Open();
    std::mt19937 rng(9);
    std::vector<std::string> keys;
    int next = 0;
    const size_t bounds[] = {0, 64 * 1024, PAGEDB_CACHE_DEFAULT};
    for (int i = 0; i < 6000; i++) {
        if (i % 500 == 0) {
            PageDbSetCacheSize(db, bounds[(i / 500) % 3]);
        }
        keys.push_back(i % 3 ? "k" + std::to_string(i) : KeyWhere("d", &next,
            [](uint32_t h) { return (h & 0x3FF) == 0x2BC; }));
        ASSERT_EQ(Store(keys.back(), std::string(40, 'v')), 0);
        ASSERT_TRUE(Has(keys.back())) << i;
        ASSERT_TRUE(Has(keys[rng() % keys.size()])) << i;
    }
    Open();
    for (const std::string &k : keys) {
        ASSERT_TRUE(Has(k)) << k;
    }
    EXPECT_EQ(Walk(db).size(), keys.size());
}

// Keys whose hashes agree in their low 16 bits cannot be separated by ten
// splits: this is how a store runs into the split limit.
class SplitLimitTest : public PageDbTest {
protected:
    int next = 0;
    std::string Colliding() {
        return KeyWhere("c", &next, [](uint32_t h) { return (h & 0xFFFF) == 0x1234; });
    }
};

TEST_F(SplitLimitTest, InsertFailsAndKeepsEarlierPairs) {
    Open();
    std::string a = Colliding(), b = Colliding();
    ASSERT_EQ(Store("other", "x"), 0);
    ASSERT_EQ(Store(a, std::string(900, 'a')), 0);
    int result = 0;
    std::string err = CaptureStderr(dir + "/err", [&] { result = Store(b, std::string(200, 'b')); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "sdbm: cannot insert after SPLTMAX attempts.\n");
    EXPECT_EQ(err.size(), 44u);
    EXPECT_FALSE(Has(b));
    EXPECT_EQ(Fetch(a), std::string(900, 'a'));
    EXPECT_EQ(Fetch("other"), "x");
    Open();
    EXPECT_FALSE(Has(b));
    EXPECT_EQ(Fetch(a), std::string(900, 'a'));
    EXPECT_EQ(Fetch("other"), "x");
    EXPECT_EQ(Walk(db).size(), 2u);
}

TEST_F(SplitLimitTest, FailedReplaceKeepsOldValue) {
    Open();
    std::string a = Colliding(), b = Colliding();
    ASSERT_EQ(Store(a, std::string(500, 'a')), 0);
    ASSERT_EQ(Store(b, std::string(400, 'b')), 0);
    int result = 0;
    CaptureStderr(dir + "/err", [&] { result = Store(b, std::string(600, 'B')); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Fetch(b), std::string(400, 'b'));
    EXPECT_EQ(Fetch(a), std::string(500, 'a'));
    Open();
    EXPECT_EQ(Fetch(b), std::string(400, 'b'));
    EXPECT_EQ(Fetch(a), std::string(500, 'a'));
    // A replacement that fits once the old value is gone needs no split.
    EXPECT_EQ(Store(b, std::string(480, 'B')), 0);
    EXPECT_EQ(Fetch(b), std::string(480, 'B'));
}

// A split of a leaf deep in the trie sets a bit two blocks beyond the
// directory's size at open; lookups through the same handle must see it.
TEST_F(PageDbTest, DirectoryBitFarBeyondSizeIsSeen) {
    const uint32_t pattern = 0x3;  // low 16 hash bits of every key below
    Bytes dirFile(2 * PAGEDB_DIR_BLOCK, 0);
    int64_t d = 0;
    for (int k = 0; k < 16; k++) {
        dirFile[d / 8] |= 1 << (d % 8);
        d = ((pattern >> k) & 1) ? 2 * d + 2 : 2 * d + 1;
    }
    ASSERT_GE(d, 3 * 32768);  // the leaf's bit lies in block 3
    WriteFile(base + ".dir", dirFile);
    WriteFile(base + ".pag", {});
    Open();
    int next = 0;
    std::vector<std::string> keys;
    for (int i = 0; i < 24; i++) {
        keys.push_back(KeyWhere("d", &next, [&](uint32_t h) { return (h & 0xFFFF) == pattern; }));
        ASSERT_EQ(Store(keys.back(), std::string(100, 'v')), 0);
    }
    Bytes after = Dir();
    EXPECT_GE(after.size(), 4u * PAGEDB_DIR_BLOCK);
    EXPECT_TRUE(DirBitSet(after, d));
    for (const std::string &k : keys) {
        EXPECT_TRUE(Has(k)) << k;
    }
    Open();
    for (const std::string &k : keys) {
        EXPECT_TRUE(Has(k)) << k;
    }
    // The page file is sparse, its pages tens of megabytes apart; the walk
    // still finds every key once.
    std::vector<std::string> walked = Walk(db);
    std::sort(walked.begin(), walked.end());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(walked, keys);
}

// An I/O error in the middle of a split (here the file size limit stops
// the directory block from being written in full) fails the store and
// loses nothing, through the same handle and after reopening.
TEST_F(PageDbTest, WriteFailureDuringSplitLosesNothing) {
    Open();
    std::vector<std::string> keys;
    int next = 0;
    while (Pag().size() <= 1024) {
        keys.push_back(KeyWhere("w", &next, [](uint32_t) { return true; }));
        ASSERT_EQ(Store(keys.back(), std::string(100, 'v')), 0);
    }
    // Start again with exactly one full page.
    PageDbClose(db);
    db = nullptr;
    std::filesystem::remove(base + ".pag");
    std::filesystem::remove(base + ".dir");
    Open();
    keys.pop_back();
    for (const std::string &k : keys) {
        ASSERT_EQ(Store(k, std::string(100, 'v')), 0);
    }
    ASSERT_EQ(Pag().size(), 1024u);
    std::string incoming = KeyWhere("w", &next, [](uint32_t h) { return h & 1; });
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {2048, 2048};
        setrlimit(RLIMIT_FSIZE, &lim);
        bool ok = Store(incoming, std::string(100, 'v')) == -1;
        for (const std::string &k : keys) {
            ok = ok && Fetch(k) == std::string(100, 'v');
        }
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Open();
    for (const std::string &k : keys) {
        EXPECT_EQ(Fetch(k), std::string(100, 'v')) << k;
    }
}

// Damaged files: every operation returns, nothing crashes, and what a
// store reports as stored can be fetched.
TEST_F(PageDbTest, DamagedFilesAreSurvived) {
    std::mt19937 rng(7);
    auto random = [&](size_t n) { Bytes b(n); for (auto &c : b) c = rng(); return b; };
    Bytes good;
    {
        Open();
        for (int i = 0; i < 200; i++) {
            Store("g" + std::to_string(i), std::string(40, 'g'));
        }
        good = Pag();
        PageDbClose(db);
        db = nullptr;
    }
    Bytes goodDir = Dir();
    Bytes badCount(PAGEDB_PAGE_SIZE, 0);
    badCount[0] = 0x00; badCount[1] = 0x02;  // 512 entries
    Bytes oddCount(PAGEDB_PAGE_SIZE, 0);
    oddCount[0] = 3;
    struct Case { const char *what; Bytes pag, dir; };
    const Case cases[] = {
        {"truncated page file", Bytes(good.begin(), good.begin() + 2500), goodDir},
        {"truncated directory", good, Bytes(goodDir.begin(), goodDir.begin() + 1)},
        {"zero-filled", Bytes(8192, 0), Bytes(4096, 0)},
        {"random page file", random(8192), goodDir},
        {"random directory", good, random(512)},
        {"random both", random(5000), random(300)},
        {"directory all ones", good, Bytes(64, 0xFF)},
        {"count too large", badCount, {}},
        {"odd count", oddCount, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(base + ".pag", c.pag);
        WriteFile(base + ".dir", c.dir);
        Open();
        size_t walked = Walk(db).size();
        EXPECT_LE(walked, (c.pag.size() / PAGEDB_PAGE_SIZE + 1) * 255);
        for (int i = 0; i < 300; i++) {
            std::string k = "g" + std::to_string(i), v = std::to_string(i);
            PageDbFetch(db, Item(k));
            if (i % 3 == 0 && Store(k, v) == 0) {
                EXPECT_EQ(Fetch(k), v);
            }
            if (i % 5 == 0 && PageDbDelete(db, Item(k)) == 0) {
                EXPECT_FALSE(Has(k));
            }
        }
        Walk(db);
        PageDbClose(db);
        db = nullptr;
    }
}

// Stray bits below a node that was never split: once the node is split,
// lookups must land on the pages the split wrote.
TEST_F(PageDbTest, StrayDirectoryBitsBelowALeafAreCleared) {
    WriteFile(base + ".dir", Bytes{0x7E});  // bits 1..6 set, bit 0 clear
    WriteFile(base + ".pag", {});
    Open();
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(Store("s" + std::to_string(i), std::string(60, 's')), 0);
    }
    for (int i = 0; i < 200; i++) {
        EXPECT_TRUE(Has("s" + std::to_string(i))) << i;
    }
    EXPECT_EQ(Walk(db).size(), 200u);
}

TEST_F(PageDbTest, InconsistentPageFailsLookupsAndEndsWalk) {
    Bytes pag(2 * PAGEDB_PAGE_SIZE, 0);
    // page 0: one good pair "j" -> "v" ("j" hashes to 106: page 0)
    pag[0] = 2; pag[2] = 0xFF; pag[3] = 0x03; pag[4] = 0xFE; pag[5] = 0x03;
    pag[1023] = 'j'; pag[1022] = 'v';
    // page 1: a key offset beyond the page
    pag[1024] = 2; pag[1026] = 0x10; pag[1027] = 0x04;
    WriteFile(base + ".pag", pag);
    Bytes dirFile(1, 1);  // bit 0: page 0 has been split
    WriteFile(base + ".dir", dirFile);
    Open();
    EXPECT_EQ(Walk(db), std::vector<std::string>{"j"});
    int next = 0;
    std::string odd = KeyWhere("x", &next, [](uint32_t h) { return h & 1; });
    EXPECT_FALSE(Has(odd));
    EXPECT_EQ(Store(odd, "1"), -1);
    EXPECT_EQ(Pag(), pag);
}

// A read that fails is an error, never the end of the keys or a missing
// key: a walk it cuts short fails with EIO and goes on from there at the
// next step, so that it still lists every key once and ends with errno 0;
// a fetch of a stored key fails with EIO; a key not stored is ENOENT.
TEST_F(PageDbTest, ReadErrorsAreNotEndsOrMissingKeys) {
    Open();
    std::vector<std::string> keys;
    for (int i = 0; i < 300; i++) {
        keys.push_back("r" + std::to_string(i));
        ASSERT_EQ(Store(keys.back(), std::string(60, 'v')), 0);
    }
    const std::vector<std::string> all = Walk(db);
    ASSERT_EQ(all.size(), keys.size());
    PageDbSetCacheSize(db, 0);
    long start = g_reads;
    Walk(db);
    long reads = g_reads - start;
    ASSERT_GT(reads, 2);
    for (long n = 1; n <= reads; n++) {
        SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(reads));
        g_readFaultAt = g_reads + n;
        std::vector<std::string> walked;
        int failures = 0;
        for (PageDbItem k = PageDbFirstKey(db);; k = PageDbNextKey(db)) {
            if (k.dptr != nullptr) {
                walked.push_back(Str(k));
            } else if (errno != EIO || ++failures > 1) {
                break;
            }
        }
        g_readFaultAt = 0;
        EXPECT_EQ(errno, 0);
        EXPECT_LE(failures, 1);
        EXPECT_EQ(walked, all);
    }
    int missing = 0;
    for (const std::string &k : keys) {
        g_readFaultAt = g_reads + 1;
        PageDbItem value = PageDbFetch(db, Item(k));
        g_readFaultAt = 0;
        if (value.dptr == nullptr) {
            EXPECT_EQ(errno, EIO) << k;
            missing++;
        }
    }
    EXPECT_GT(missing, 0);
    EXPECT_FALSE(Has("not stored"));
    EXPECT_EQ(errno, ENOENT);
}

// The page cache: a page once read or written costs no read again, a
// store that does not split costs exactly one write, and with a cache of
// 0 bytes only the page last used is kept.
TEST_F(PageDbTest, CachedPagesCostNoRead) {
    Open();
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; i++) {
        keys.push_back("c" + std::to_string(i));
        ASSERT_EQ(Store(keys.back(), std::string(60, 'c')), 0);
    }
    ASSERT_GT(Pag().size(), 100u * PAGEDB_PAGE_SIZE);
    Open();
    for (const std::string &k : keys) {
        ASSERT_TRUE(Has(k));
    }
    long reads = g_reads, writes = g_writes;
    for (const std::string &k : keys) {
        ASSERT_EQ(Fetch(k), std::string(60, 'c'));
    }
    EXPECT_EQ(g_reads - reads, 0);
    ASSERT_EQ(Store(keys[7], "short"), 0);
    ASSERT_EQ(PageDbDelete(db, Item(keys[8])), 0);
    EXPECT_EQ(g_reads - reads, 0);
    EXPECT_EQ(g_writes - writes, 2);

    PageDbSetCacheSize(db, 0);
    std::string a = keys[0], b;
    for (const std::string &k : keys) {
        if ((Hash(k) & 0xFF) != (Hash(a) & 0xFF)) {
            b = k;
            break;
        }
    }
    reads = g_reads;
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(Has(a));
        ASSERT_TRUE(Has(a));
        ASSERT_TRUE(Has(b));
    }
    EXPECT_EQ(g_reads - reads, 20);
}

// Two handles on the same files in one process see each other's stores,
// deletes and splits at once, whichever of them made the split.
TEST_F(PageDbTest, HandlesOfOneProcessShareTheirWrites) {
    Open();
    PageDb *other = PageDbOpen(base.c_str(), O_RDWR, 0);
    ASSERT_NE(other, nullptr);
    std::map<std::string, std::string> model;
    std::mt19937 rng(3);
    for (int step = 0; step < 6000; step++) {
        PageDb *h = rng() % 2 ? db : other;
        std::string k = "s" + std::to_string(rng() % 700);
        if (rng() % 4) {
            std::string v(rng() % 120, 'a' + step % 26);
            ASSERT_EQ(PageDbStore(h, Item(k), Item(v), PAGEDB_REPLACE), 0);
            model[k] = v;
        } else {
            ASSERT_EQ(PageDbDelete(h, Item(k)) == 0, model.erase(k) == 1);
        }
        PageDb *reader = h == db ? other : db;
        PageDbItem got = PageDbFetch(reader, Item(k));
        ASSERT_EQ(got.dptr != nullptr, model.count(k) == 1) << step;
        if (got.dptr) {
            ASSERT_EQ(Str(got), model[k]);
        }
    }
    PageDbClose(other);
    for (auto &kv : model) {
        ASSERT_EQ(Fetch(kv.first), kv.second);
    }
    EXPECT_EQ(Walk(db).size(), model.size());
}

// However large the database, the cache keeps to its bound.
TEST_F(PageDbTest, CacheKeepsToItsBound) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps no count that mallinfo2 reads";
#else
    Open();
    const size_t bound = 256 * 1024;
    PageDbSetCacheSize(db, bound);
    size_t start = mallinfo2().uordblks;
    for (int i = 0; i < 40000; i++) {
        ASSERT_EQ(Store("m" + std::to_string(i), std::string(80, 'm')), 0);
    }
    for (int i = 0; i < 40000; i += 3) {
        ASSERT_TRUE(Has("m" + std::to_string(i)));
    }
    ASSERT_GT(Pag().size(), 8 * bound);
    EXPECT_LE(mallinfo2().uordblks - start, bound);
#endif
}

// A bound of any size is taken at once, the largest too.
TEST_F(PageDbTest, AnyCacheBoundIsTakenAtOnce) {
    Open();
    for (size_t bound : {SIZE_MAX, SIZE_MAX / 3, size_t(1) << 40}) {
        PageDbSetCacheSize(db, bound);
        ASSERT_EQ(Store("b" + std::to_string(bound), "v"), 0);
        EXPECT_EQ(Fetch("b" + std::to_string(bound)), "v");
    }
}

// Another process truncates both files: the next walk notices, and from
// then on nothing cached from before is served.
TEST_F(PageDbTest, TruncationByAnotherProcessIsNoticed) {
    Open();
    for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(Store("t" + std::to_string(i), std::string(50, 't')), 0);
    }
    ASSERT_TRUE(Has("t1"));
    pid_t pid = fork();
    if (pid == 0) {
        _exit(truncate((base + ".pag").c_str(), 0) == 0
              && truncate((base + ".dir").c_str(), 0) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(PageDbFirstKey(db).dptr, nullptr);
    EXPECT_FALSE(Has("t1"));
    EXPECT_FALSE(Has("t1999"));
    ASSERT_EQ(Store("after", "1"), 0);
    EXPECT_EQ(Walk(db), std::vector<std::string>{"after"});
    Open();
    EXPECT_EQ(Walk(db), std::vector<std::string>{"after"});
}

// A store cut short by the file size limit, in the middle of the page it
// changes or of the new page of a split: it fails, and the page on disk
// and in the cache is the one from before.
TEST_F(PageDbTest, StoreCutShortByFileSizeLimitChangesNothing) {
    struct Case { const char *what; int pairs; off_t limit; };
    const Case cases[] = {
        {"page 0 rewritten", 3, PAGEDB_PAGE_SIZE / 2},
        {"split writes page 1", 9, PAGEDB_PAGE_SIZE + PAGEDB_PAGE_SIZE / 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (db) {
            PageDbClose(db);
            db = nullptr;
        }
        std::filesystem::remove(base + ".pag");
        std::filesystem::remove(base + ".dir");
        Open();
        std::vector<std::string> keys;
        for (int i = 0; i < c.pairs; i++) {
            keys.push_back("z" + std::to_string(i));
            ASSERT_EQ(Store(keys.back(), std::string(100, 'z')), 0);
        }
        ASSERT_EQ(Pag().size(), size_t(PAGEDB_PAGE_SIZE));
        Bytes before = Pag();
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = {static_cast<rlim_t>(c.limit), static_cast<rlim_t>(c.limit)};
            setrlimit(RLIMIT_FSIZE, &lim);
            bool ok = Store("incoming", std::string(100, 'i')) == -1 && errno == EFBIG
                    && !Has("incoming") && PageZero() == before;
            for (const std::string &k : keys) {
                ok = ok && Fetch(k) == std::string(100, 'z');
            }
            ok = ok && Walk(db).size() == keys.size();
            _exit(ok ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        Open();
        EXPECT_EQ(PageZero(), before);
        EXPECT_FALSE(Has("incoming"));
        EXPECT_EQ(Walk(db).size(), keys.size());
    }
}

// Handles on the same files in two threads: the shared cache is guarded,
// and neither loses the other's pairs.
TEST_F(PageDbTest, HandlesInTwoThreadsShareOneCache) {
    Open();
    auto work = [this](char tag, bool *ok) {
        PageDb *h = PageDbOpen(base.c_str(), O_RDWR, 0);
        *ok = h != nullptr;
        for (int i = 0; *ok && i < 4000; i++) {
            std::string k = tag + std::to_string(i), v(i % 90, tag);
            *ok = PageDbStore(h, Item(k), Item(v), PAGEDB_REPLACE) == 0
                    && Str(PageDbFetch(h, Item(k))) == v
                    && (i % 3 || PageDbDelete(h, Item(tag + std::to_string(i / 2))) == 0);
        }
        PageDbClose(h);
    };
    bool ok[2] = {false, false};
    std::thread a(work, 'a', &ok[0]), b(work, 'b', &ok[1]);
    a.join();
    b.join();
    EXPECT_TRUE(ok[0] && ok[1]);
    std::set<std::string> want;
    for (char tag : {'a', 'b'}) {
        for (int i = 0; i < 4000; i++) {
            want.insert(tag + std::to_string(i));
        }
        for (int i = 0; i < 4000; i += 3) {
            want.erase(tag + std::to_string(i / 2));
        }
    }
    std::vector<std::string> walked = Walk(db);
    EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()), want);
    EXPECT_EQ(walked.size(), want.size());
    for (const std::string &k : want) {
        EXPECT_TRUE(Has(k)) << k;
    }
}

// A store that splits, failing (EIO) or killed at each of its writes in
// turn: afterwards, through the same handle and after reopening, every
// listed key is listed once and can be fetched, every earlier pair is
// there with its value, and the incoming pair, where it can be fetched,
// has one of its two values. A store that reports the failure has
// changed nothing; one that reports success despite the fault (the
// write that failed only had stale copies to drop) has stored the pair.
class SplitFaultTest : public PageDbTest {
protected:
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    Pairs before;			// stored before the failing call
    std::pair<std::string, std::string> incoming;

    // Pairs with hashes that pred accepts, up to the store that splits
    // page 0 first; replace: the incoming pair instead grows the first.
    template <class Pred>
    void Plan(Pred pred, bool replace) {
        Open();
        int next = 0;
        for (;;) {
            std::string k = KeyWhere("f", &next, pred), v(100, 'a' + before.size() % 26);
            Bytes dirBefore = Dir();
            ASSERT_EQ(Store(k, v), 0);
            if (Dir() != dirBefore) {
                incoming = {k, v};
                break;
            }
            before.emplace_back(k, v);
        }
        if (replace) {
            incoming = {before[0].first, std::string(700, 'R')};
        }
        Reset();
    }
    void Reset() {
        PageDbClose(db);
        db = nullptr;
        std::filesystem::remove(base + ".pag");
        std::filesystem::remove(base + ".dir");
        Open();
        for (auto &kv : before) {
            ASSERT_EQ(Store(kv.first, kv.second), 0);
        }
    }
    std::string Check() {
        std::map<std::string, std::string> want(before.begin(), before.end());
        std::set<std::string> listed;
        for (const std::string &k : Walk(db)) {
            if (!listed.insert(k).second) {
                return "listed twice: " + k;
            }
            if (!Has(k)) {
                return "listed, not fetchable: " + k;
            }
        }
        for (auto &kv : want) {
            if (!Has(kv.first)) {
                return "lost: " + kv.first;
            }
            if (kv.first != incoming.first && Fetch(kv.first) != kv.second) {
                return "changed: " + kv.first;
            }
        }
        if (Has(incoming.first) && Fetch(incoming.first) != incoming.second
                && Fetch(incoming.first) != want[incoming.first]) {
            return "wrong incoming value";
        }
        return "";
    }
    // The incoming key's value now ("absent" if none), and before the store.
    std::string Incoming() { return Has(incoming.first) ? Fetch(incoming.first) : "absent"; }
    std::string Before() {
        for (auto &kv : before) {
            if (kv.first == incoming.first) {
                return kv.second;
            }
        }
        return "absent";
    }
    // Writes the incoming store makes when nothing fails.
    long WritesOfStore() {
        long start = g_writes;
        EXPECT_EQ(Store(incoming.first, incoming.second), 0);
        long n = g_writes - start;
        Reset();
        return n;
    }
    void FaultAtEachWrite() {
        long writes = WritesOfStore();
        ASSERT_GE(writes, 3);
        for (long n = 1; n <= writes; n++) {
            SCOPED_TRACE("fault at write " + std::to_string(n) + " of " + std::to_string(writes));
            Reset();
            g_faultAt = g_writes + n;
            int result = Store(incoming.first, incoming.second);
            g_faultAt = 0;
            EXPECT_EQ(Check(), "");
            EXPECT_EQ(Incoming(), result == 0 ? incoming.second : Before()) << result;
            Open();
            EXPECT_EQ(Check(), "");
            EXPECT_EQ(Incoming(), result == 0 ? incoming.second : Before()) << result;

            Reset();
            pid_t pid = fork();
            if (pid == 0) {
                g_faultExits = true;
                g_faultAt = g_writes + n;
                Store(incoming.first, incoming.second);
                _exit(0);
            }
            int status = -1;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 77);
            Open();
            EXPECT_EQ(Check(), "") << "killed";
        }
    }
};

TEST_F(SplitFaultTest, OneSplit) {
    Plan([](uint32_t) { return true; }, false);
    FaultAtEachWrite();
}

// Every key has hash bit 0 clear: the first split moves nothing and a
// second one follows.
TEST_F(SplitFaultTest, TwoSplits) {
    Plan([](uint32_t h) { return (h & 1) == 0; }, false);
    FaultAtEachWrite();
}

TEST_F(SplitFaultTest, ReplacementThatSplits) {
    Plan([](uint32_t) { return true; }, true);
    FaultAtEachWrite();
}

}  // namespace
