/*
 * pageCache.cpp --
 *
 *	The page cache and the registry of shared file records. A cache
 *	allocates its frames as it grows, up to its capacity, and from then
 *	on reuses the least recently used one, so that a full cache allocates
 *	nothing more; a record and its frames are freed when the last handle
 *	detaches.
 *
 *	Another process may truncate, extend or replace the files in place.
 *	Nothing tells this process, so the sizes of both files are compared
 *	with what it knows at most once per CHECK_INTERVAL_NS of use, and at
 *	once where a caller asks (opening, starting a walk): a fetch of a
 *	cached page costs no system call, and no page is served for longer
 *	than that interval after the files changed size.
 */

#include "pageCache.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

/*
 * The memory one cached page costs: its frame, the allocator's header,
 * and up to two buckets (a table grows to twice the frames).
 */
constexpr size_t FRAME_COST = sizeof(CacheFrame) + 4 * sizeof(void *);
constexpr size_t FIRST_BUCKETS = 64;
constexpr int64_t CHECK_INTERVAL_NS = 1000000;

std::mutex registryLock;	/* guards the registry chain */
PageShare *registry = nullptr;

int64_t
MonotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

CacheFrame **
Bucket(PageCache *c, int64_t pageNo)
{
    uint64_t h = static_cast<uint64_t>(pageNo) * 0x9E3779B97F4A7C15ull;
    return &c->buckets[(h ^ (h >> 32)) & (c->bucketCount - 1)];
}

/* Unlink -- take a frame out of the use order. */
void
Unlink(PageCache *c, CacheFrame *f)
{
    (f->newer ? f->newer->older : c->newest) = f->older;
    (f->older ? f->older->newer : c->oldest) = f->newer;
}

/* PushNewest -- put a frame at the recently used end. */
void
PushNewest(PageCache *c, CacheFrame *f)
{
    f->newer = nullptr;
    f->older = c->newest;
    (c->newest ? c->newest->newer : c->oldest) = f;
    c->newest = f;
}

/* Unhash -- take a frame out of its hash chain. */
void
Unhash(PageCache *c, CacheFrame *f)
{
    CacheFrame **link = Bucket(c, f->pageNo);
    while (*link != f) {
	link = &(*link)->hashNext;
    }
    *link = f->hashNext;
}

void
Hash(PageCache *c, CacheFrame *f)
{
    CacheFrame **link = Bucket(c, f->pageNo);
    f->hashNext = *link;
    *link = f;
}

/*
 * GrowBuckets --
 *	Keep the chains short: twice the buckets once there are as many
 *	frames as buckets. Without memory for them the chains just grow.
 */
void
GrowBuckets(PageCache *c)
{
    size_t count = c->bucketCount ? 2 * c->bucketCount : FIRST_BUCKETS;
    CacheFrame **buckets = static_cast<CacheFrame **>(calloc(count, sizeof(CacheFrame *)));
    if (buckets == nullptr) {
	return;
    }
    CacheFrame **old = c->buckets;
    c->buckets = buckets;
    c->bucketCount = count;
    for (CacheFrame *f = c->newest; f != nullptr; f = f->older) {
	Hash(c, f);
    }
    free(old);
}

/* Lookup -- the frame of a page, or null; the use order is not touched. */
CacheFrame *
Lookup(PageCache *c, int64_t pageNo)
{
    if (c->buckets == nullptr) {
	return nullptr;
    }
    CacheFrame *f = *Bucket(c, pageNo);
    while (f != nullptr && f->pageNo != pageNo) {
	f = f->hashNext;
    }
    return f;
}

void
FreeFrame(PageCache *c, CacheFrame *f)
{
    Unhash(c, f);
    Unlink(c, f);
    free(f);
    c->count--;
}

/* Trim -- drop the least recently used frames down to the capacity. */
void
Trim(PageCache *c, size_t capacity)
{
    while (c->count > capacity) {
	FreeFrame(c, c->oldest);
    }
}

/*
 * Forget --
 *	Drop everything cached of a record's files and take their sizes as
 *	they are now. A directory file that is empty is cached as one block
 *	of zero bits, which costs no read.
 */
void
Forget(PageShare *share, int64_t pagSize, int64_t dirSize)
{
    Trim(&share->pages, 0);
    for (int64_t &b : share->blockNo) {
	b = -1;
    }
    if (dirSize == 0) {
	share->blockNo[0] = 0;
	memset(share->dir[0], 0, sizeof(share->dir[0]));
    }
    share->pagSize = pagSize;
    share->dirSize = dirSize;
}

/* NewShare -- an empty record for files of these identities and sizes. */
PageShare *
NewShare(const struct stat &pag, const struct stat &dir)
{
    PageShare *share = new (std::nothrow) PageShare;
    if (share == nullptr) {
	return nullptr;
    }
    share->pagDev = pag.st_dev;
    share->pagIno = pag.st_ino;
    share->dirDev = dir.st_dev;
    share->dirIno = dir.st_ino;
    share->requests = nullptr;
    share->checkedAt = MonotonicNs();
    share->pages = {nullptr, 0, nullptr, nullptr, 0, 1};
    Forget(share, pag.st_size, dir.st_size);
    return share;
}

} // namespace

/*
 *----------------------------------------------------------------------
 * PageCacheFind --
 *	The cached bytes of a page, now the most recently used, or null.
 *----------------------------------------------------------------------
 */

unsigned char *
PageCacheFind(PageCache *c, int64_t pageNo)
{
    CacheFrame *f = Lookup(c, pageNo);
    if (f == nullptr) {
	return nullptr;
    }
    if (f != c->newest) {
	Unlink(c, f);
	PushNewest(c, f);
    }
    return f->data;
}

/*
 *----------------------------------------------------------------------
 * PageCacheClaim --
 *	The frame of a page, for the caller to fill: the cached one, or a
 *	new or reused frame whose bytes are undefined. Frames handed out
 *	before may be reused by this call. Null when no frame can be had.
 *----------------------------------------------------------------------
 */

unsigned char *
PageCacheClaim(PageCache *c, int64_t pageNo)
{
    unsigned char *data = PageCacheFind(c, pageNo);
    if (data != nullptr) {
	return data;
    }
    if (c->buckets == nullptr) {
	GrowBuckets(c);
	if (c->buckets == nullptr) {
	    return nullptr;
	}
    }
    CacheFrame *f = nullptr;
    if (c->count < c->capacity) {
	f = static_cast<CacheFrame *>(malloc(sizeof(CacheFrame)));
    }
    if (f != nullptr) {
	if (++c->count > c->bucketCount) {
	    GrowBuckets(c);
	}
    } else if (c->oldest != nullptr) {
	f = c->oldest;
	Unhash(c, f);
	Unlink(c, f);
    } else {
	return nullptr;
    }
    f->pageNo = pageNo;
    Hash(c, f);
    PushNewest(c, f);
    return f->data;
}

/*
 *----------------------------------------------------------------------
 * PageCacheDrop --
 *	Forget a page, if cached: its file may no longer hold what the
 *	frame does.
 *----------------------------------------------------------------------
 */

void
PageCacheDrop(PageCache *c, int64_t pageNo)
{
    CacheFrame *f = Lookup(c, pageNo);
    if (f != nullptr) {
	FreeFrame(c, f);
    }
}

/*
 *----------------------------------------------------------------------
 * PageShareAttach --
 *	The record of the files with these identities, made if this is the
 *	first handle on them, with the handle's request for cache memory
 *	added. Null without memory. The caller checks the sizes once it
 *	holds the record's lock (PageShareCheck), as an earlier handle may
 *	know them from before another process changed them.
 *----------------------------------------------------------------------
 */

PageShare *
PageShareAttach(const struct stat &pag, const struct stat &dir,
	CacheRequest *request)
{
    std::lock_guard<std::mutex> registryGuard(registryLock);
    PageShare *share = registry;
    while (share != nullptr && !(share->pagDev == pag.st_dev
	    && share->pagIno == pag.st_ino && share->dirDev == dir.st_dev
	    && share->dirIno == dir.st_ino)) {
	share = share->next;
    }
    if (share == nullptr) {
	share = NewShare(pag, dir);
	if (share == nullptr) {
	    return nullptr;
	}
	share->next = registry;
	registry = share;
    }
    std::lock_guard<std::mutex> guard(share->lock);
    request->next = share->requests;
    share->requests = request;
    PageShareResize(share);
    return share;
}

/*
 *----------------------------------------------------------------------
 * PageShareDetach --
 *	Withdraw a handle's request; the last handle's detach frees the
 *	record and everything it caches.
 *----------------------------------------------------------------------
 */

void
PageShareDetach(PageShare *share, CacheRequest *request)
{
    std::lock_guard<std::mutex> registryGuard(registryLock);
    {
	std::lock_guard<std::mutex> guard(share->lock);
	CacheRequest **link = &share->requests;
	while (*link != request) {
	    link = &(*link)->next;
	}
	*link = request->next;
	if (share->requests != nullptr) {
	    PageShareResize(share);
	    return;
	}
    }
    PageShare **link = &registry;
    while (*link != share) {
	link = &(*link)->next;
    }
    *link = share->next;
    Trim(&share->pages, 0);
    free(share->pages.buckets);
    delete share;
}

/*
 *----------------------------------------------------------------------
 * PageShareResize --
 *	The cache holds as many pages as the largest request of the handles
 *	attached pays for, and at least one. The caller holds the lock.
 *----------------------------------------------------------------------
 */

void
PageShareResize(PageShare *share)
{
    size_t bytes = 0;
    for (CacheRequest *r = share->requests; r != nullptr; r = r->next) {
	bytes = r->bytes > bytes ? r->bytes : bytes;
    }
    size_t pages = bytes / FRAME_COST;
    share->pages.capacity = pages > 0 ? pages : 1;
    Trim(&share->pages, share->pages.capacity);
}

/*
 *----------------------------------------------------------------------
 * PageShareCheck --
 *	Compare the sizes of the files with those the record knows, now or
 *	when the interval since the last comparison has passed; when they
 *	differ, another process has changed the files and the record forgets
 *	what it cached. The caller holds the lock and no cached page.
 *----------------------------------------------------------------------
 */

void
PageShareCheck(PageShare *share, int pagFd, int dirFd, bool now)
{
    int64_t t = MonotonicNs();
    if (!now && t - share->checkedAt < CHECK_INTERVAL_NS) {
	return;
    }
    share->checkedAt = t;
    struct stat pag, dir;
    if (fstat(pagFd, &pag) < 0 || fstat(dirFd, &dir) < 0) {
	return;			/* the reads and writes will tell */
    }
    if (pag.st_size != share->pagSize || dir.st_size != share->dirSize) {
	Forget(share, pag.st_size, dir.st_size);
    }
}

/*
 *----------------------------------------------------------------------
 * PageShareWrote --
 *	A write of this process reached end in the page file or the
 *	directory file: the size it knows grows with it.
 *----------------------------------------------------------------------
 */

void
PageShareWrote(PageShare *share, bool dirFile, int64_t end)
{
    int64_t &size = dirFile ? share->dirSize : share->pagSize;
    if (size < end) {
	size = end;
    }
}
