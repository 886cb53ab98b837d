/*
 * pageDb.cpp --
 *
 *	The page-file hash database. A key's 32-bit hash selects a page
 *	through an implicit binary trie kept as a bitmap in the directory
 *	file: node 0 is the root, the children of node d are 2d+1 (hash bit
 *	clear) and 2d+2 (hash bit set), the bit tested at depth k is bit k of
 *	the hash, and a set directory bit means that the node's page has been
 *	split. The leaf reached at depth k names page (hash & (2^k - 1)).
 *
 *	Page layout (16-bit little-endian signed fields): word 0 is the count
 *	of offset entries (two per pair), words 1..count the offsets of each
 *	pair's key and value, and the bytes themselves are packed from the
 *	end of the page downwards, pair 0's key ending at byte 1024. Lengths
 *	are implied by neighbouring offsets.
 *
 *	Pages and directory blocks are read through the record the process
 *	keeps of the files (pageCache.h), shared by all handles on them; an
 *	operation holds that record's lock from start to end. A handle keeps
 *	only its place in the trie and in the walk, and the bytes it returns.
 *
 *	Invariants kept by every writer:
 *	  - a cached page or directory block equals its place in the file
 *	    (a failed write drops it; a write cut short is undone by writing
 *	    the old bytes back, so that no page is left torn);
 *	  - the files stay readable after every failure: a split writes the
 *	    half that gains pairs before the directory bit that makes it
 *	    reachable, and the half that loses them after it, so a lookup
 *	    never lands on a page that lacks one of its pairs;
 *	  - a pair counts only on the page its lookup reaches: a failure or
 *	    a kill between those writes leaves copies elsewhere, which the
 *	    walk passes over and the next split of their page drops;
 *	  - the record's directory size covers every bit it has set.
 *
 *	Nothing is allocated per operation once the cache has grown to its
 *	bound; a split uses three page buffers on the stack.
 */

#include "pageDb.h"
#include "pageCache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int DIR_BLOCK_BITS = PAGEDB_DIR_BLOCK * 8;
/* Most offset entries whose table still ends inside the page. */
constexpr int MAX_ENTRIES = (PAGEDB_PAGE_SIZE - 2) / 2 - 1;
/* Deepest trie level: masks run 0, 1, 3, ... 2^31 - 1. */
constexpr int MAX_DEPTH = 31;
constexpr uint32_t MAX_MASK = 0x7FFFFFFFu;
constexpr char SPLIT_MESSAGE[] = "sdbm: cannot insert after SPLTMAX attempts.\n";

} // namespace

struct PageDb {
    int dirFd;			/* directory file */
    int pagFd;			/* page file */
    bool readOnly;		/* opened for reading only */
    PageShare *share;		/* what the process knows of the files */
    CacheRequest request;	/* this handle's bound of the page cache */
    uint32_t hashMask;		/* hash bits that led the last lookup to its leaf */
    int64_t pageNo;		/* its page ... */
    unsigned char *page;	/* ... in the cache, until the next claim */
    int64_t cursorPage;		/* iteration: page ... */
    int cursorPair;		/* ... and 1-based pair last returned */
    unsigned char item[PAGEDB_PAGE_SIZE];	/* what fetch and walk return */
};

namespace {

constexpr PageDbItem ABSENT = {nullptr, 0};

/*
 *----------------------------------------------------------------------
 * Page primitives. Entry 0 of a page is the count, entries 1..count the
 * offsets; all are read and written byte by byte so that neither host
 * byte order nor alignment matters.
 *----------------------------------------------------------------------
 */

inline int
Entry(const unsigned char *pg, int i)
{
    return static_cast<int16_t>(pg[2 * i] | (pg[2 * i + 1] << 8));
}

inline void
SetEntry(unsigned char *pg, int i, int value)
{
    pg[2 * i] = static_cast<unsigned char>(value & 0xFF);
    pg[2 * i + 1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

/* Lowest used data offset: the end of the page for an empty page. */
inline int
LowestOffset(const unsigned char *pg)
{
    int n = Entry(pg, 0);
    return n > 0 ? Entry(pg, n) : PAGEDB_PAGE_SIZE;
}

/* Bytes between the end of the offset table and the lowest data byte. */
inline int
FreeSpace(const unsigned char *pg)
{
    return LowestOffset(pg) - (2 * Entry(pg, 0) + 2);
}

/* Upper end of the pair whose key entry is i (odd). */
inline int
PairEnd(const unsigned char *pg, int i)
{
    return i == 1 ? PAGEDB_PAGE_SIZE : Entry(pg, i - 1);
}

/*
 * PageIsConsistent --
 *	Whether a page read from the file can be used. Besides the rules
 *	every reader applies (count within bounds, offsets descending and
 *	inside the page), the count must be even and the offset table must
 *	end below the data: no correct writer produces anything else, and
 *	these two rules are what lets a split re-pack any subset of a page's
 *	pairs into an empty page without overflowing it.
 */
bool
PageIsConsistent(const unsigned char *pg)
{
    int n = Entry(pg, 0);
    if (n < 0 || n > MAX_ENTRIES || (n & 1)) {
	return false;
    }
    int tableEnd = 2 * n + 2;
    int boundary = PAGEDB_PAGE_SIZE;
    for (int i = 1; i < n; i += 2) {
	int keyOff = Entry(pg, i);
	int valOff = Entry(pg, i + 1);
	if (keyOff > boundary || valOff > keyOff || valOff < tableEnd) {
	    return false;
	}
	boundary = valOff;
    }
    return true;
}

/*
 * SameKey --
 *	Whether a stored key's bytes are the key's. Keys of one page often
 *	share their first bytes and differ in their last, so the last eight
 *	are compared first, in one step; the rest go eight at a time, inline
 *	(a call of memcmp costs more than the comparison of a short key).
 */
inline bool
SameWord(const unsigned char *stored, const char *key, int at)
{
    uint64_t a, b;
    memcpy(&a, stored + at, 8);
    memcpy(&b, key + at, 8);
    return a == b;
}

inline bool
SameKey(const unsigned char *stored, PageDbItem key)
{
    if (key.dsize < 8) {
	return memcmp(stored, key.dptr, key.dsize) == 0;
    }
    if (!SameWord(stored, key.dptr, key.dsize - 8)) {
	return false;
    }
    /* Word by word from the start; the last word above covers the rest. */
    for (int at = 0; at < key.dsize - 8; at += 8) {
	if (!SameWord(stored, key.dptr, at)) {
	    return false;
	}
    }
    return true;
}

/* FindPair -- the key entry (1, 3, 5, ...) of the pair with this key, or 0. */
int
FindPair(const unsigned char *pg, PageDbItem key)
{
    int n = Entry(pg, 0);
    int boundary = PAGEDB_PAGE_SIZE;
    for (int i = 1; i < n; i += 2) {
	int keyOff = Entry(pg, i);
	if (boundary - keyOff == key.dsize && SameKey(pg + keyOff, key)) {
	    return i;
	}
	boundary = Entry(pg, i + 1);
    }
    return 0;
}

/* AppendPair -- pack a pair below the lowest used byte; the caller checked room. */
void
AppendPair(unsigned char *pg, PageDbItem key, PageDbItem value)
{
    int n = Entry(pg, 0);
    int off = LowestOffset(pg) - key.dsize;
    memcpy(pg + off, key.dptr, key.dsize);
    SetEntry(pg, n + 1, off);
    off -= value.dsize;
    if (value.dsize > 0) {
	memcpy(pg + off, value.dptr, value.dsize);
    }
    SetEntry(pg, n + 2, off);
    SetEntry(pg, 0, n + 2);
}

/*
 * RemovePair --
 *	Remove the pair whose key entry is i: later pairs' bytes move up by
 *	the removed pair's size and their entries shift down by two, so the
 *	page stays packed.
 */
void
RemovePair(unsigned char *pg, int i)
{
    int n = Entry(pg, 0);
    int valOff = Entry(pg, i + 1);
    int size = PairEnd(pg, i) - valOff;
    if (i + 1 < n) {
	int low = Entry(pg, n);
	memmove(pg + low + size, pg + low, valOff - low);
	for (int j = i; j + 2 <= n; j++) {
	    SetEntry(pg, j, Entry(pg, j + 2) + size);
	}
    }
    SetEntry(pg, 0, n - 2);
}

/*
 * PlacePair --
 *	Put a pair on a page if it fits, replacing the pair of the same key
 *	whose key entry is found (0: none). The old pair's room counts as free
 *	only here, so that it is never removed from a page that then fails to
 *	take the new pair.
 */
bool
PlacePair(unsigned char *pg, PageDbItem key, PageDbItem value, int found)
{
    int room = FreeSpace(pg);
    if (found) {
	room += PairEnd(pg, found) - Entry(pg, found + 1) + 4;
    }
    if (key.dsize + value.dsize + 4 > room) {
	return false;
    }
    if (found) {
	RemovePair(pg, found);
    }
    AppendPair(pg, key, value);
    return true;
}

/*
 *----------------------------------------------------------------------
 * File access. Positioned reads and writes keep one system call per page
 * and need no file position. A read past the end of the file yields
 * zeros for the missing part.
 *----------------------------------------------------------------------
 */

/* ReadAt -- bytes read (0 at end of file, rest of buf zeroed), or -1. */
ssize_t
ReadAt(int fd, unsigned char *buf, size_t size, int64_t offset)
{
    size_t done = 0;
    while (done < size) {
	ssize_t n = pread(fd, buf + done, size - done, offset + done);
	if (n < 0 && errno == EINTR) {
	    continue;
	}
	if (n < 0) {
	    return -1;
	}
	if (n == 0) {
	    break;
	}
	done += n;
    }
    memset(buf + done, 0, size - done);
    return static_cast<ssize_t>(done);
}

/* WriteAt -- write all of buf at offset; false on failure (errno set). */
bool
WriteAt(int fd, const unsigned char *buf, size_t size, int64_t offset)
{
    size_t done = 0;
    while (done < size) {
	ssize_t n = pwrite(fd, buf + done, size - done, offset + done);
	if (n < 0 && errno == EINTR) {
	    continue;
	}
	if (n <= 0) {
	    if (n == 0) {
		errno = EIO;
	    }
	    return false;
	}
	done += n;
    }
    return true;
}

/*
 * Operation --
 *	An operation's hold on the files' record: its lock, taken for the
 *	whole operation, and first the check for another process's change
 *	of the files (at once where asked, else when it is due).
 */
class Operation {
public:
    Operation(PageDb *db, bool checkNow) : guard_(db->share->lock) {
	PageShareCheck(db->share, db->pagFd, db->dirFd, checkNow);
	db->page = nullptr;
    }
private:
    std::lock_guard<std::mutex> guard_;
};

/*
 * Prefetch --
 *	Ask for all lines of a cached page at once: a page found in the
 *	cache is mostly not in the processor's, and the search of its pairs
 *	would otherwise wait for one line after another.
 */
inline void
Prefetch(const unsigned char *pg)
{
    for (int i = 0; i < PAGEDB_PAGE_SIZE; i += 64) {
	__builtin_prefetch(pg + i);
    }
}

/*
 * ReadPage --
 *	Read a page that is not cached into a frame of the cache. Null for
 *	a read error, an inconsistent page (EIO) or no memory (ENOMEM). Out
 *	of line, so that a cached page's lookup saves no registers for it.
 */
__attribute__((noinline)) unsigned char *
ReadPage(PageDb *db, int64_t pageNo)
{
    PageCache *cache = &db->share->pages;
    unsigned char *pg = PageCacheClaim(cache, pageNo);
    if (pg == nullptr) {
	errno = ENOMEM;
	return nullptr;
    }
    ssize_t n = ReadAt(db->pagFd, pg, PAGEDB_PAGE_SIZE, pageNo * PAGEDB_PAGE_SIZE);
    if (n < 0 || !PageIsConsistent(pg)) {
	if (n >= 0) {
	    errno = EIO;	/* read, but not a page of this format */
	}
	PageCacheDrop(cache, pageNo);
	return nullptr;
    }
    return pg;
}

/*
 * GetPage --
 *	A page's bytes in the cache, read in if they are not there (null as
 *	ReadPage fails). The bytes stay valid until the next claim of a frame.
 */
inline unsigned char *
GetPage(PageDb *db, int64_t pageNo)
{
    unsigned char *pg = PageCacheFind(&db->share->pages, pageNo);
    if (pg == nullptr) {
	return ReadPage(db, pageNo);
    }
    Prefetch(pg);
    return pg;
}

/*
 * WriteThrough --
 *	Write a page to its place and keep the cache equal to it. A write
 *	that fails may have been cut short (a file size limit, a full disk)
 *	and left the page torn between new and old bytes: the old bytes, when
 *	the caller has them, are written back, and the page leaves the cache.
 *	errno tells the first failure.
 */
bool
WriteThrough(PageDb *db, const unsigned char *pg, const unsigned char *before,
	int64_t pageNo)
{
    PageShare *share = db->share;
    int64_t offset = pageNo * PAGEDB_PAGE_SIZE;
    if (!WriteAt(db->pagFd, pg, PAGEDB_PAGE_SIZE, offset)) {
	int err = errno;
	if (before != nullptr) {
	    WriteAt(db->pagFd, before, PAGEDB_PAGE_SIZE, offset);
	}
	PageCacheDrop(&share->pages, pageNo);
	errno = err;
	return false;
    }
    PageShareWrote(share, false, offset + PAGEDB_PAGE_SIZE);
    unsigned char *frame = PageCacheClaim(&share->pages, pageNo);
    if (frame != nullptr && frame != pg) {
	memcpy(frame, pg, PAGEDB_PAGE_SIZE);
    }
    return true;
}

/* DirBlock -- the cached directory block, read in if needed; null on error. */
unsigned char *
DirBlock(PageDb *db, int64_t block)
{
    PageShare *share = db->share;
    int slot = static_cast<int>(block % PAGECACHE_DIR_SLOTS);
    if (share->blockNo[slot] != block) {
	if (ReadAt(db->dirFd, share->dir[slot], PAGEDB_DIR_BLOCK,
		block * PAGEDB_DIR_BLOCK) < 0) {
	    share->blockNo[slot] = -1;
	    return nullptr;
	}
	share->blockNo[slot] = block;
    }
    return share->dir[slot];
}

/* GetDirBit -- 1 when the directory bit is set, 0 when not, -1 on error. */
int
GetDirBit(PageDb *db, int64_t bit)
{
    if (bit >= 8 * db->share->dirSize) {
	return 0;
    }
    const unsigned char *blk = DirBlock(db, bit / DIR_BLOCK_BITS);
    if (blk == nullptr) {
	return -1;
    }
    return (blk[(bit / 8) % PAGEDB_DIR_BLOCK] >> (bit % 8)) & 1;
}

/* DepthOf -- the trie level of a node: level k holds 2^k - 1 .. 2^(k+1) - 2. */
int
DepthOf(int64_t node)
{
    return 63 - __builtin_clzll(static_cast<uint64_t>(node) + 1);
}

/* Reversed -- the bits of a word in the opposite order. */
inline uint32_t
Reversed(uint32_t x)
{
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(x);
}

/*
 * NodeAt, PrefixOf --
 *	The node a hash's path reaches at a depth: 2^depth - 1 plus the low
 *	depth bits of the hash read with bit 0 as the highest. PrefixOf is
 *	the inverse: the hash bits that lead to a node.
 */
inline uint64_t
NodeAt(uint32_t hash, int depth)
{
    return ((uint64_t(1) << depth)
	    | (static_cast<uint64_t>(Reversed(hash)) >> (32 - depth))) - 1;
}

inline uint32_t
PrefixOf(int64_t node, int depth)
{
    uint64_t path = static_cast<uint64_t>(node) + 1 - (uint64_t(1) << depth);
    return depth == 0 ? 0 : Reversed(static_cast<uint32_t>(path << (32 - depth)));
}

/* FillMemo -- set the memo entries of every hash ending in prefix to value. */
void
FillMemo(PageShare *share, uint32_t prefix, int depth, unsigned char value)
{
    uint32_t entries = 1u << share->memoDepth;
    for (uint32_t v = prefix; v < entries; v += 1u << depth) {
	share->leafDepth[v] = value;
    }
}

/*
 * NoteSplit --
 *	Keep the leaf memo in step with a node newly split (its directory
 *	bit set and written). When the node was the leaf its hashes reached,
 *	they now reach its children, which a split leaves as leaves. Where
 *	that lies below the memo's depth, the memo is made again, deeper.
 */
void
NoteSplit(PageShare *share, int64_t node)
{
    if (!share->memoValid) {
	return;
    }
    int depth = DepthOf(node);
    uint32_t prefix = PrefixOf(node, depth);
    uint32_t low = prefix & ((1u << share->memoDepth) - 1);
    if (share->leafDepth[low] != depth) {
	return;			/* a bit no lookup passes: nothing changes */
    }
    if (depth < share->memoDepth) {
	FillMemo(share, prefix, depth, static_cast<unsigned char>(depth + 1));
    } else if (share->memoDepth == share->memoLimit) {
	share->leafDepth[low] = PAGECACHE_DEEPER;
    } else {
	share->memoValid = false;
    }
}

/*
 * ChangeDirBit --
 *	Set or clear a directory bit and write its block through. The
 *	directory size grows to the end of that block, which covers the bit
 *	however far beyond the old size it lies. A write cut short needs no
 *	undoing: only the one bit differs, but the leaf memo is made again,
 *	as it is after a bit is cleared.
 */
bool
ChangeDirBit(PageDb *db, int64_t bit, bool set)
{
    PageShare *share = db->share;
    int64_t block = bit / DIR_BLOCK_BITS;
    unsigned char *blk = DirBlock(db, block);
    if (blk == nullptr) {
	return false;
    }
    unsigned char mask = static_cast<unsigned char>(1 << (bit % 8));
    unsigned char &byte = blk[(bit / 8) % PAGEDB_DIR_BLOCK];
    byte = set ? (byte | mask) : (byte & ~mask);
    if (!WriteAt(db->dirFd, blk, PAGEDB_DIR_BLOCK, block * PAGEDB_DIR_BLOCK)) {
	share->blockNo[block % PAGECACHE_DIR_SLOTS] = -1;
	share->memoValid = false;
	return false;
    }
    PageShareWrote(share, true, (block + 1) * PAGEDB_DIR_BLOCK);
    if (set) {
	NoteSplit(share, bit);
    } else {
	share->memoValid = false;
    }
    return true;
}

/*
 * ClearChildBits --
 *	Before a leaf is split its two children must be leaves. In a sound
 *	directory they are; in a damaged one they may carry stray bits,
 *	which would send lookups past the pages the split writes.
 */
bool
ClearChildBits(PageDb *db, int64_t bit)
{
    for (int64_t child = 2 * bit + 1; child <= 2 * bit + 2; child++) {
	int set = GetDirBit(db, child);
	if (set < 0 || (set && !ChangeDirBit(db, child, false))) {
	    return false;
	}
    }
    return true;
}

/*
 * MemoLeaves --
 *	Enter the leaves below a node into the leaf memo, walking the
 *	directory as a lookup does: a clear bit is a leaf, and so is every
 *	node past the directory's end. False on a read error.
 */
bool
MemoLeaves(PageDb *db, int64_t node, int depth, uint32_t prefix)
{
    PageShare *share = db->share;
    int set = GetDirBit(db, node);
    if (set < 0) {
	return false;
    }
    if (!set || depth == share->memoDepth) {
	FillMemo(share, prefix, depth, set ? PAGECACHE_DEEPER
		: static_cast<unsigned char>(depth));
	return true;
    }
    return MemoLeaves(db, 2 * node + 1, depth + 1, prefix)
	    && MemoLeaves(db, 2 * node + 2, depth + 1, prefix | (1u << depth));
}

/*
 * MakeMemo --
 *	Make the leaf memo anew, as deep as the deepest leaf the directory
 *	can hold, within the record's limit. Without memory or on a read
 *	error there is none, and lookups walk the directory.
 */
void
MakeMemo(PageDb *db)
{
    PageShare *share = db->share;
    int64_t bits = 8 * share->dirSize;
    int depth = bits > 0 ? DepthOf(bits - 1) + 1 : 0;
    depth = depth < share->memoLimit ? depth : share->memoLimit;
    if (share->leafDepth == nullptr || depth != share->memoDepth) {
	free(share->leafDepth);
	share->leafDepth = static_cast<unsigned char *>(malloc(size_t(1) << depth));
	if (share->leafDepth == nullptr) {
	    return;
	}
	share->memoDepth = depth;
    }
    share->memoValid = MemoLeaves(db, 0, 0, 0);
}

/*
 * Descend --
 *	The trie leaf a hash reaches, as the mask of the hash bits that lead
 *	there (the leaf is NodeAt(hash, depth)). False on an I/O error. The
 *	leaf memo gives it, or the depth from which to walk on; the walk
 *	tests one bit a step inside a block, where most of a path lies.
 */
bool
Descend(PageDb *db, uint32_t hash, uint32_t *maskPtr)
{
    PageShare *share = db->share;
    if (!share->memoValid) {
	MakeMemo(db);
    }
    int depth = 0;
    if (share->memoValid) {
	depth = share->leafDepth[hash & ((1u << share->memoDepth) - 1)];
	if (depth != PAGECACHE_DEEPER) {
	    *maskPtr = (1u << depth) - 1;
	    return true;
	}
	depth = share->memoDepth;
    }
    uint64_t d = NodeAt(hash, depth);
    const uint64_t bits = 8 * static_cast<uint64_t>(share->dirSize);
    uint32_t rest = hash >> depth;	/* the hash bits still to test */
    bool leaf = false;
    while (!leaf && depth < MAX_DEPTH && d < bits) {
	/* Unsigned: the divisions are shifts. */
	const unsigned char *blk = DirBlock(db, static_cast<int64_t>(d / DIR_BLOCK_BITS));
	if (blk == nullptr) {
	    return false;
	}
	uint64_t base = d - d % DIR_BLOCK_BITS;
	uint64_t end = bits < base + DIR_BLOCK_BITS ? bits : base + DIR_BLOCK_BITS;
	do {
	    uint64_t inBlock = d - base;
	    if (!((blk[inBlock / 8] >> (inBlock % 8)) & 1)) {
		leaf = true;
		break;
	    }
	    d = 2 * d + 1 + (rest & 1);
	    rest >>= 1;
	} while (++depth < MAX_DEPTH && d < end);
    }
    *maskPtr = (1u << depth) - 1;
    return true;
}

/*
 * LookupPage --
 *	Walk the trie for a hash, remember the leaf, its mask and its page,
 *	and bring that page into the cache. False on an I/O error or an
 *	inconsistent page.
 */
bool
LookupPage(PageDb *db, uint32_t hash)
{
    if (!Descend(db, hash, &db->hashMask)) {
	return false;
    }
    db->pageNo = hash & db->hashMask;
    db->page = GetPage(db, db->pageNo);
    return db->page != nullptr;
}

/*
 * PairIsReachable --
 *	Whether a lookup of the key lands on this page. A write that fails
 *	or a process killed in the middle of a split leaves copies of pairs
 *	where no lookup goes: on the new half before its directory bit is
 *	written, on the old half until it is written without them. Only the
 *	copy a lookup finds is the pair. 1 when it does, 0 when not, -1 on
 *	a read error of the directory.
 */
int
PairIsReachable(PageDb *db, PageDbItem key, int64_t pageNo)
{
    uint32_t hash = PageDbHash(key.dptr, key.dsize);
    uint32_t mask;
    if (!Descend(db, hash, &mask)) {
	return -1;
    }
    return (hash & mask) == pageNo;
}

/* Returned -- an item of the handle's own bytes, a copy of size bytes. */
PageDbItem
Returned(PageDb *db, const unsigned char *bytes, int size)
{
    memcpy(db->item, bytes, size);
    return {reinterpret_cast<char *>(db->item), size};
}

/* ValidKey -- a present, non-empty key on a present handle. */
bool
ValidKey(const PageDb *db, PageDbItem key)
{
    if (db == nullptr || key.dptr == nullptr || key.dsize <= 0) {
	errno = EINVAL;
	return false;
    }
    return true;
}

/* WritableKey -- ValidKey on a handle opened for writing. */
bool
WritableKey(const PageDb *db, PageDbItem key)
{
    if (!ValidKey(db, key)) {
	return false;
    }
    if (db->readOnly) {
	errno = EPERM;
	return false;
    }
    return true;
}

/*
 * SplitAndStore --
 *	Split the current page until the pair fits on the half its hash
 *	selects, at most PAGEDB_SPLIT_MAX times, and store it there. Each
 *	attempt writes the upper half, then the directory bit, then the lower
 *	half, so the files are consistent after every attempt and every
 *	failure (stray bits below the leaf are cleared first); a pair of the
 *	same key that is being replaced stays until the new one is placed.
 *	The halves are built aside and enter the cache as they are written.
 *	Returns 0, or -1.
 */
int
SplitAndStore(PageDb *db, PageDbItem key, PageDbItem value, uint32_t hash,
	bool replace)
{
    unsigned char old[PAGEDB_PAGE_SIZE];
    unsigned char lower[PAGEDB_PAGE_SIZE];
    unsigned char upper[PAGEDB_PAGE_SIZE];

    memcpy(old, db->page, sizeof(old));
    db->page = nullptr;			/* frames may be reused from here */
    int64_t leaf = static_cast<int64_t>(NodeAt(hash, __builtin_popcount(db->hashMask)));
    for (int attempt = 0; attempt < PAGEDB_SPLIT_MAX; attempt++) {
	if (db->hashMask == MAX_MASK) {
	    break;
	}
	uint32_t splitBit = db->hashMask + 1;
	int64_t lowerNo = db->pageNo;
	int64_t upperNo = lowerNo | splitBit;

	memset(lower, 0, sizeof(lower));
	memset(upper, 0, sizeof(upper));
	int n = Entry(old, 0);
	int boundary = PAGEDB_PAGE_SIZE;
	for (int i = 1; i < n; i += 2) {
	    int keyOff = Entry(old, i);
	    int valOff = Entry(old, i + 1);
	    PageDbItem k = {reinterpret_cast<char *>(old) + keyOff, boundary - keyOff};
	    PageDbItem v = {reinterpret_cast<char *>(old) + valOff, keyOff - valOff};
	    boundary = valOff;
	    uint32_t h = PageDbHash(k.dptr, k.dsize);
	    if ((h & db->hashMask) != lowerNo) {
		continue;	/* a stale copy (PairIsReachable): dropped */
	    }
	    AppendPair((h & splitBit) ? upper : lower, k, v);
	}

	bool toUpper = (hash & splitBit) != 0;
	unsigned char *target = toUpper ? upper : lower;
	bool placed = PlacePair(target, key, value, replace ? FindPair(target, key) : 0);

	/*
	 * Once the bit is set the upper half is reached and the lower one
	 * holds only stale copies of the pairs that moved up: its write
	 * failing matters only when the pair is to go there. Otherwise the
	 * pair is stored (or the next attempt goes on), and a failure
	 * reported then would be a store that changed the database.
	 */
	if (!ClearChildBits(db, leaf) || !WriteThrough(db, upper, nullptr, upperNo)
		|| !ChangeDirBit(db, leaf, true)
		|| (!WriteThrough(db, lower, old, lowerNo) && !toUpper)) {
	    return -1;
	}
	leaf = 2 * leaf + (toUpper ? 2 : 1);
	db->hashMask |= splitBit;
	db->pageNo = toUpper ? upperNo : lowerNo;
	if (placed) {
	    return 0;
	}
	memcpy(old, target, sizeof(old));
    }
    ssize_t ignored = write(2, SPLIT_MESSAGE, sizeof(SPLIT_MESSAGE) - 1);
    (void) ignored;
    errno = ENOSPC;
    return -1;
}

/*
 * NextPageAfterEmpty --
 *	The page the walk reads after an empty one. Pages never written are
 *	holes in a sparse page file, and a file whose trie is deep and thin
 *	may consist mostly of them, so the walk asks the system for the next
 *	written data instead of reading every hole; where the system cannot
 *	tell, it reads on page by page. -1 when nothing follows.
 */
int64_t
NextPageAfterEmpty(PageDb *db)
{
    int64_t next = db->cursorPage + 1;
    off_t data = lseek(db->pagFd, next * PAGEDB_PAGE_SIZE, SEEK_DATA);
    if (data < 0) {
	return errno == ENXIO ? -1 : next;
    }
    return data / PAGEDB_PAGE_SIZE > next ? data / PAGEDB_PAGE_SIZE : next;
}

/*
 * NextStep --
 *	Advance the iteration cursor to the next key, in page-file order to
 *	the end of the file. The cursor is the handle's own, so lookups
 *	between two steps neither skip nor repeat keys. Pairs no lookup
 *	reaches are passed over, so that every key listed can be fetched
 *	and is listed once. The absent item ends the walk with errno 0, or
 *	fails it with the read error, the cursor left where it failed.
 */
PageDbItem
NextStep(PageDb *db)
{
    for (;;) {
	if (db->cursorPage * PAGEDB_PAGE_SIZE >= db->share->pagSize) {
	    errno = 0;
	    return ABSENT;
	}
	const unsigned char *pg = GetPage(db, db->cursorPage);
	if (pg == nullptr) {
	    return ABSENT;
	}
	int count = Entry(pg, 0);
	int j = ++db->cursorPair;
	if (2 * j - 1 <= count) {
	    int keyOff = Entry(pg, 2 * j - 1);
	    PageDbItem key = Returned(db, pg + keyOff, PairEnd(pg, 2 * j - 1) - keyOff);
	    int reached = PairIsReachable(db, key, db->cursorPage);
	    if (reached < 0) {
		db->cursorPair--;	/* read again by the next step */
		return ABSENT;
	    }
	    if (reached) {
		return key;
	    }
	    continue;
	}
	int64_t next = count > 0 ? db->cursorPage + 1 : NextPageAfterEmpty(db);
	if (next < 0) {
	    errno = 0;
	    return ABSENT;
	}
	db->cursorPage = next;
	db->cursorPair = 0;
    }
}

/*
 * UsableFiles --
 *	Whether two opened files can hold a database: two regular files. A
 *	device or a fifo cannot be read and written at places, or drops what
 *	is written while the process still serves it from the cache; one
 *	file under both names would have directory blocks overwrite pages.
 *	errno says why not: EISDIR for a directory, else EINVAL.
 */
bool
UsableFiles(const struct stat &pag, const struct stat &dir)
{
    if (S_ISDIR(pag.st_mode) || S_ISDIR(dir.st_mode)) {
	errno = EISDIR;
	return false;
    }
    if (!S_ISREG(pag.st_mode) || !S_ISREG(dir.st_mode)
	    || (pag.st_dev == dir.st_dev && pag.st_ino == dir.st_ino)) {
	errno = EINVAL;
	return false;
    }
    return true;
}

} // namespace

/*
 *----------------------------------------------------------------------
 * PageDbHash --
 *	The key hash: h = h * 65599 + byte over the key, each byte taken as a
 *	signed 8-bit value, modulo 2^32.
 *----------------------------------------------------------------------
 */

uint32_t
PageDbHash(const char *bytes, int size)
{
    /* Four bytes a step, by powers of the factor: a shorter chain of
     * multiplications, the same value modulo 2^32. */
    constexpr uint32_t P1 = 65599u, P2 = P1 * P1, P3 = P2 * P1, P4 = P3 * P1;
    auto byte = [bytes](int i) {
	return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
    };
    uint32_t h = 0;
    int i = 0;
    for (; i + 4 <= size; i += 4) {
	h = h * P4 + byte(i) * P3 + byte(i + 1) * P2 + byte(i + 2) * P1 + byte(i + 3);
    }
    for (; i < size; i++) {
	h = h * P1 + byte(i);
    }
    return h;
}

/*
 *----------------------------------------------------------------------
 * PageDbOpen --
 *	Open (with O_CREAT in flags: create) the files name.pag and name.dir,
 *	which must be two regular files (UsableFiles). Write-only access
 *	becomes read-write, since a store must read the page it changes. The
 *	handle joins the record of every other handle of the process on the
 *	same files, with a page cache of PAGEDB_CACHE_DEFAULT bytes. Returns
 *	the handle, or null with errno set.
 *----------------------------------------------------------------------
 */

PageDb *
PageDbOpen(const char *name, int flags, int mode)
{
    if (name == nullptr || *name == '\0') {
	errno = EINVAL;
	return nullptr;
    }
    size_t len = strlen(name);
    char *names = static_cast<char *>(malloc(2 * len + 10));
    PageDb *db = static_cast<PageDb *>(malloc(sizeof(PageDb)));
    if (names == nullptr || db == nullptr) {
	free(names);
	free(db);
	errno = ENOMEM;
	return nullptr;
    }
    char *dirName = names;
    char *pagName = names + len + 5;
    memcpy(dirName, name, len);
    memcpy(dirName + len, ".dir", 5);
    memcpy(pagName, name, len);
    memcpy(pagName + len, ".pag", 5);

    if ((flags & O_ACCMODE) == O_WRONLY) {
	flags = (flags & ~O_ACCMODE) | O_RDWR;
    }
    db->readOnly = (flags & O_ACCMODE) == O_RDONLY;
    /*
     * Not inherited by child processes: the handle owns its descriptors.
     * Non-blocking, so that a fifo is refused instead of waiting for a
     * writer; a regular file's reads and writes ignore it.
     */
    flags |= O_CLOEXEC | O_NONBLOCK;

    struct stat pagStat, dirStat;
    db->dirFd = -1;
    db->pagFd = open(pagName, flags, mode);
    if (db->pagFd >= 0) {
	db->dirFd = open(dirName, flags, mode);
    }
    db->request = {PAGEDB_CACHE_DEFAULT, nullptr};
    db->share = nullptr;
    if (db->dirFd >= 0 && fstat(db->pagFd, &pagStat) == 0
	    && fstat(db->dirFd, &dirStat) == 0 && UsableFiles(pagStat, dirStat)) {
	db->share = PageShareAttach(pagStat, dirStat, &db->request);
	if (db->share == nullptr) {
	    errno = ENOMEM;
	}
    }
    free(names);
    if (db->share == nullptr) {
	int err = errno;
	if (db->dirFd >= 0) {
	    close(db->dirFd);
	}
	if (db->pagFd >= 0) {
	    close(db->pagFd);
	}
	free(db);
	errno = err;
	return nullptr;
    }

    db->hashMask = 0;
    db->pageNo = -1;
    db->page = nullptr;
    db->cursorPage = 0;
    db->cursorPair = 0;
    Operation op(db, true);
    return db;
}

/*
 *----------------------------------------------------------------------
 * PageDbSetCacheSize --
 *	This handle's bound of the page cache in bytes. The handles on the
 *	same files share one cache, bounded by the largest of theirs; it
 *	holds at least one page (0 gives one page).
 *----------------------------------------------------------------------
 */

void
PageDbSetCacheSize(PageDb *db, size_t bytes)
{
    if (db == nullptr) {
	errno = EINVAL;
	return;
    }
    Operation op(db, false);
    db->request.bytes = bytes;
    PageShareResize(db->share);
}

/*
 *----------------------------------------------------------------------
 * PageDbClose --
 *	Close both files and free the handle. Everything is already written.
 *----------------------------------------------------------------------
 */

void
PageDbClose(PageDb *db)
{
    if (db == nullptr) {
	errno = EINVAL;
	return;
    }
    PageShareDetach(db->share, &db->request);
    close(db->dirFd);
    close(db->pagFd);
    free(db);
}

/*
 *----------------------------------------------------------------------
 * PageDbFetch --
 *	The value stored under a key, or the absent item with errno: ENOENT
 *	when the key is not there, EINVAL for a bad argument, else the error
 *	of a read or EIO for an inconsistent page. A version pointer, when
 *	given, receives the files' version the value belongs to
 *	(PageDbVersion).
 *----------------------------------------------------------------------
 */

PageDbItem
PageDbFetch(PageDb *db, PageDbItem key, uint64_t *version)
{
    if (!ValidKey(db, key)) {
	return ABSENT;
    }
    Operation op(db, false);
    if (version != nullptr) {
	*version = db->share->version;
    }
    if (!LookupPage(db, PageDbHash(key.dptr, key.dsize))) {
	return ABSENT;
    }
    int i = FindPair(db->page, key);
    if (i == 0) {
	errno = ENOENT;
	return ABSENT;
    }
    int valOff = Entry(db->page, i + 1);
    return Returned(db, db->page + valOff, Entry(db->page, i) - valOff);
}

/*
 *----------------------------------------------------------------------
 * PageDbVersion --
 *	A number that stays the same as long as no pair of the files can
 *	have changed: every store and delete of the process's handles on
 *	them advances it, and so does a change of the files by another
 *	process once it is noticed, which this call checks for as a fetch
 *	does. A caller that remembers values fetched (with their version,
 *	from PageDbFetch) keeps them while it is the same.
 *----------------------------------------------------------------------
 */

uint64_t
PageDbVersion(PageDb *db)
{
    Operation op(db, false);
    return db->share->version;
}

/*
 *----------------------------------------------------------------------
 * PageDbStore --
 *	Store a pair. In PAGEDB_INSERT mode an existing key is left alone
 *	(result 1); in PAGEDB_REPLACE mode its value is replaced. Result 0
 *	when the pair is on disk; -1 with errno for bad arguments (EINVAL),
 *	a read-only handle (EPERM), an I/O error, or a page that cannot be
 *	split far enough (ENOSPC). A failed store leaves every earlier pair
 *	readable, including the old value of a key being replaced.
 *----------------------------------------------------------------------
 */

int
PageDbStore(PageDb *db, PageDbItem key, PageDbItem value, int mode)
{
    if (!WritableKey(db, key)) {
	return -1;
    }
    /* Each size alone first, so that their sum cannot overflow. */
    if (value.dsize < 0 || (value.dsize > 0 && value.dptr == nullptr)
	    || key.dsize > PAGEDB_PAIR_MAX || value.dsize > PAGEDB_PAIR_MAX
	    || key.dsize + value.dsize > PAGEDB_PAIR_MAX) {
	errno = EINVAL;
	return -1;
    }
    Operation op(db, false);
    db->share->version++;
    uint32_t hash = PageDbHash(key.dptr, key.dsize);
    if (!LookupPage(db, hash)) {
	return -1;
    }
    int found = FindPair(db->page, key);
    if (found && mode == PAGEDB_INSERT) {
	return 1;
    }
    unsigned char before[PAGEDB_PAGE_SIZE];
    memcpy(before, db->page, sizeof(before));
    if (!PlacePair(db->page, key, value, found)) {
	return SplitAndStore(db, key, value, hash, found != 0);
    }
    return WriteThrough(db, db->page, before, db->pageNo) ? 0 : -1;
}

/*
 *----------------------------------------------------------------------
 * PageDbDelete --
 *	Remove a key's pair. 0 when removed; -1 when the key is not there
 *	(ENOENT), for bad arguments (EINVAL), a read-only handle (EPERM) or
 *	an I/O error (the pair then stays in the file).
 *----------------------------------------------------------------------
 */

int
PageDbDelete(PageDb *db, PageDbItem key)
{
    if (!WritableKey(db, key)) {
	return -1;
    }
    Operation op(db, false);
    db->share->version++;
    if (!LookupPage(db, PageDbHash(key.dptr, key.dsize))) {
	return -1;
    }
    int i = FindPair(db->page, key);
    if (i == 0) {
	errno = ENOENT;
	return -1;
    }
    unsigned char before[PAGEDB_PAGE_SIZE];
    memcpy(before, db->page, sizeof(before));
    RemovePair(db->page, i);
    return WriteThrough(db, db->page, before, db->pageNo) ? 0 : -1;
}

/*
 *----------------------------------------------------------------------
 * PageDbFirstKey, PageDbNextKey --
 *	Walk all keys in page-file order, within a page in insertion order.
 *	The walk ends with the absent item: at the end of the page file with
 *	errno 0, or at a page that cannot be read (the read's error) or is
 *	inconsistent (EIO), where the next step tries again. A new walk
 *	first looks whether another process has changed the files.
 *----------------------------------------------------------------------
 */

PageDbItem
PageDbFirstKey(PageDb *db)
{
    if (db == nullptr) {
	errno = EINVAL;
	return ABSENT;
    }
    Operation op(db, true);
    db->cursorPage = 0;
    db->cursorPair = 0;
    return NextStep(db);
}

PageDbItem
PageDbNextKey(PageDb *db)
{
    if (db == nullptr) {
	errno = EINVAL;
	return ABSENT;
    }
    Operation op(db, false);
    return NextStep(db);
}
