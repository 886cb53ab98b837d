/*
 * pageCache.h --
 *
 *	What one process knows of one database's files, shared by every
 *	handle open on them: the pages recently used (a bounded cache whose
 *	replacement follows a clock hand), the directory blocks, a memo of
 *	the trie's leaves, and the sizes of both files. Handles on the same files, found by device and inode,
 *	share one record, so that each sees the others' writes at once.
 *
 *	Every cached page and block equals its place in the file as this
 *	process last read or wrote it: writers keep it so (a failed write
 *	drops the page), and a change of either file's size made by another
 *	process empties the record when it is noticed. The leaf memo, while
 *	valid, agrees with the directory as this process last read or wrote
 *	it: every split updates it, anything else makes it invalid.
 *
 *	Plain C++ without any dependency on Tcl. A record's mutex guards all
 *	of it; the registry of records has a mutex of its own, taken only to
 *	attach and detach, before a record's.
 */

#ifndef IVRA_PAGECACHE_H
#define IVRA_PAGECACHE_H

#include "pageDb.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <sys/stat.h>

/* Directory blocks kept per record, direct-mapped by block number. */
constexpr int PAGECACHE_DIR_SLOTS = 16;

/*
 * The leaf memo of a record: for each value v of the low memoDepth bits
 * of a hash, the depth of the trie leaf that every hash ending in v
 * reaches, or PAGECACHE_DEEPER where that leaf lies below memoDepth. The
 * path of a hash to depth k depends on its low k bits only, so a lookup
 * reads its leaf here instead of walking the directory bit by bit.
 */
constexpr unsigned char PAGECACHE_DEEPER = 0xFF;

/* One cached page. */
struct CacheFrame {
    int64_t pageNo;
    unsigned char data[PAGEDB_PAGE_SIZE];
};

/* A slot of the page table: a page and its frame; pageNo -1 is empty. */
struct CacheSlot {
    int64_t pageNo;
    size_t frame;
};

/*
 * The bounded page cache. frames[0..count) all hold pages, and each is
 * found through exactly one slot of an open-addressed table (linear
 * probing, at most half full), which holds the page number itself so
 * that a probe reads no frame. Replacement is CLOCK: a hit only sets its
 * frame's mark, and the hand passes over marked frames, clearing their
 * marks, to the first unmarked one. A hit thus touches its slot, its mark
 * and its page, and no other frame.
 */
struct PageCache {
    CacheSlot *slots;		/* a power of two of them, or none */
    size_t slotMask;		/* slot count - 1 */
    CacheFrame **frames;	/* room entries */
    unsigned char *marks;	/* used since the hand last passed */
    size_t room;
    size_t count;		/* frames held */
    size_t capacity;		/* most frames held, at least one */
    size_t hand;		/* next frame the hand looks at */
};

/* A handle's request for cache memory, one link of its record's list. */
struct CacheRequest {
    size_t bytes;
    CacheRequest *next;
};

struct PageShare {
    std::mutex lock;
    dev_t pagDev, dirDev;	/* the identity of both files */
    ino_t pagIno, dirIno;
    PageShare *next;		/* registry chain */
    CacheRequest *requests;	/* one per attached handle */
    int64_t pagSize;		/* file sizes as last seen or written; */
    int64_t dirSize;		/* 8 x dirSize is the directory's bits */
    int64_t checkedAt;		/* monotonic ns of the last size check */
    uint64_t version;		/* advanced by every store and delete and
				 * by a change of the files noticed */
    unsigned char *leafDepth;	/* the leaf memo: 2^memoDepth entries */
    int memoDepth;
    int memoLimit;		/* the deepest memo the cache bound pays for */
    bool memoValid;		/* the memo agrees with the directory */
    int64_t blockNo[PAGECACHE_DIR_SLOTS];	/* -1 = slot empty */
    unsigned char dir[PAGECACHE_DIR_SLOTS][PAGEDB_DIR_BLOCK];
    PageCache pages;
};

unsigned char *	PageCacheClaim(PageCache *cache, int64_t pageNo);
void		PageCacheDrop(PageCache *cache, int64_t pageNo);

PageShare *	PageShareAttach(const struct stat &pag, const struct stat &dir,
		    CacheRequest *request);
void		PageShareDetach(PageShare *share, CacheRequest *request);
void		PageShareResize(PageShare *share);
void		PageShareRecheck(PageShare *share, int pagFd, int dirFd,
		    int64_t t);
void		PageShareWrote(PageShare *share, bool dirFile, int64_t end);

/*
 * The lookups every fetch makes, inline: a cached page's lookup and the
 * check for another process's change of the files.
 */

/* The page number of an empty slot. */
constexpr int64_t PAGECACHE_EMPTY = -1;

/* Most nanoseconds a change of the files' sizes goes unnoticed. */
constexpr int64_t PAGECACHE_CHECK_NS = 1000000;

/* PageCacheHome -- the slot where the probe for a page starts. */
inline size_t
PageCacheHome(const PageCache *c, int64_t pageNo)
{
    uint64_t h = static_cast<uint64_t>(pageNo) * 0x9E3779B97F4A7C15ull;
    return (h ^ (h >> 32)) & c->slotMask;
}

/* PageCacheSlot -- the slot holding a page, or SIZE_MAX. */
inline size_t
PageCacheSlot(const PageCache *c, int64_t pageNo)
{
    if (c->slots == nullptr) {
	return SIZE_MAX;
    }
    for (size_t i = PageCacheHome(c, pageNo); c->slots[i].pageNo != PAGECACHE_EMPTY;
	    i = (i + 1) & c->slotMask) {
	if (c->slots[i].pageNo == pageNo) {
	    return i;
	}
    }
    return SIZE_MAX;
}

/* PageCacheFind -- the cached bytes of a page, now marked as used, or null. */
inline unsigned char *
PageCacheFind(PageCache *c, int64_t pageNo)
{
    size_t i = PageCacheSlot(c, pageNo);
    if (i == SIZE_MAX) {
	return nullptr;
    }
    size_t f = c->slots[i].frame;
    c->marks[f] = 1;
    return c->frames[f]->data;
}

/* PageShareClock -- monotonic nanoseconds, as coarse as the check allows. */
inline int64_t
PageShareClock()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/*
 * PageShareCheck --
 *	Compare the sizes of the files with those the record knows, now or
 *	when the interval since the last comparison has passed
 *	(PageShareRecheck). The caller holds the lock and no cached page.
 */
inline void
PageShareCheck(PageShare *share, int pagFd, int dirFd, bool now)
{
    int64_t t = PageShareClock();
    if (now || t - share->checkedAt >= PAGECACHE_CHECK_NS) {
	PageShareRecheck(share, pagFd, dirFd, t);
    }
}

#endif /* IVRA_PAGECACHE_H */
