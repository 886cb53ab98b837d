/*
 * pageCache.cpp --
 *
 *	The page cache and the registry of shared file records. A cache
 *	allocates its frames as it grows, up to its capacity, and from then
 *	on reuses the one its clock hand picks, so that a full cache
 *	allocates nothing more; a record and its frames are freed when the
 *	last handle detaches.
 *
 *	Another process may truncate, extend or replace the files in place.
 *	Nothing tells this process, so the sizes of both files are compared
 *	with what it knows at most once per PAGECACHE_CHECK_NS of use, and at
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
 * What one frame costs besides the slot table: the frame, the allocator's
 * header, its pointer and its mark.
 */
constexpr size_t FRAME_COST = sizeof(CacheFrame) + 2 * sizeof(void *)
	+ sizeof(CacheFrame *) + 1;
constexpr size_t FIRST_SLOTS = 64;
constexpr size_t FIRST_ROOM = 32;
constexpr int64_t EMPTY = PAGECACHE_EMPTY;
constexpr int MEMO_MIN_DEPTH = 8;
constexpr int MEMO_MAX_DEPTH = 16;

std::mutex registryLock;	/* guards the registry chain */
PageShare *registry = nullptr;

/* SlotsFor -- the slot count that keeps a table of n frames half full. */
size_t
SlotsFor(size_t n)
{
    size_t slots = FIRST_SLOTS;
    while (slots < 2 * n) {
	slots *= 2;
    }
    return slots;
}

/*
 * FramesWithin --
 *	As many frames as a number of bytes pays for once the slot table is
 *	paid, the table as large as those frames would need at most; at
 *	least one.
 */
size_t
FramesWithin(size_t bytes)
{
    size_t table = SlotsFor(bytes / FRAME_COST) * sizeof(CacheSlot);
    size_t n = bytes > table ? (bytes - table) / FRAME_COST : 0;
    return n > 0 ? n : 1;
}

/* Insert -- enter a page that is not in the table, held by a frame. */
void
Insert(PageCache *c, int64_t pageNo, size_t frame)
{
    size_t i = PageCacheHome(c, pageNo);
    while (c->slots[i].pageNo != EMPTY) {
	i = (i + 1) & c->slotMask;
    }
    c->slots[i] = {pageNo, frame};
}

/*
 * RemoveSlot --
 *	Empty a slot. Later slots of the same run move back into the gap
 *	when their home lies at or before it, so that every page stays
 *	reachable from its home without a break in between.
 */
void
RemoveSlot(PageCache *c, size_t gap)
{
    for (size_t i = (gap + 1) & c->slotMask; c->slots[i].pageNo != EMPTY;
	    i = (i + 1) & c->slotMask) {
	size_t home = PageCacheHome(c, c->slots[i].pageNo);
	if (((i - home) & c->slotMask) >= ((i - gap) & c->slotMask)) {
	    c->slots[gap] = c->slots[i];
	    gap = i;
	}
    }
    c->slots[gap].pageNo = EMPTY;
}

/*
 * Rehash --
 *	A table of slots for n frames, with every frame held entered anew.
 *	False without memory; the old table then stays.
 */
bool
Rehash(PageCache *c, size_t n)
{
    size_t count = SlotsFor(n);
    CacheSlot *slots = static_cast<CacheSlot *>(malloc(count * sizeof(CacheSlot)));
    if (slots == nullptr) {
	return false;
    }
    for (size_t i = 0; i < count; i++) {
	slots[i].pageNo = EMPTY;
    }
    free(c->slots);
    c->slots = slots;
    c->slotMask = count - 1;
    for (size_t f = 0; f < c->count; f++) {
	Insert(c, c->frames[f]->pageNo, f);
    }
    return true;
}

/*
 * MakeRoom --
 *	Room for one frame more: the frame and mark arrays and the slot
 *	table grow when they must. False without memory.
 */
bool
MakeRoom(PageCache *c)
{
    size_t n = c->count + 1;
    if (n > c->room) {
	size_t room = c->room ? 2 * c->room : FIRST_ROOM;
	room = room < c->capacity ? room : c->capacity;
	CacheFrame **frames = static_cast<CacheFrame **>(
		realloc(c->frames, room * sizeof(CacheFrame *)));
	if (frames == nullptr) {
	    return false;
	}
	c->frames = frames;
	unsigned char *marks = static_cast<unsigned char *>(realloc(c->marks, room));
	if (marks == nullptr) {
	    return false;
	}
	c->marks = marks;
	c->room = room;
    }
    return (c->slots != nullptr && 2 * n <= c->slotMask + 1) || Rehash(c, n);
}

/* Victim -- the frame the hand stops at, the first one left unmarked. */
size_t
Victim(PageCache *c)
{
    for (;;) {
	if (c->hand >= c->count) {
	    c->hand = 0;
	}
	size_t f = c->hand++;
	if (!c->marks[f]) {
	    return f;
	}
	c->marks[f] = 0;
    }
}

/*
 * FreeFrame --
 *	Forget a frame and free it. The last frame moves into its place,
 *	so that frames[0..count) stay dense.
 */
void
FreeFrame(PageCache *c, size_t f)
{
    RemoveSlot(c, PageCacheSlot(c, c->frames[f]->pageNo));
    free(c->frames[f]);
    size_t last = --c->count;
    if (f != last) {
	c->frames[f] = c->frames[last];
	c->marks[f] = c->marks[last];
	c->slots[PageCacheSlot(c, c->frames[f]->pageNo)].frame = f;
    }
}

/* Trim -- drop frames, as the hand picks them, down to the capacity. */
void
Trim(PageCache *c, size_t capacity)
{
    while (c->count > capacity) {
	FreeFrame(c, Victim(c));
    }
}

/*
 * Fit --
 *	After the capacity shrank: the arrays and the slot table no larger
 *	than it needs. Where memory cannot be had, what is there stays.
 */
void
Fit(PageCache *c)
{
    if (c->room > c->capacity) {
	CacheFrame **frames = static_cast<CacheFrame **>(
		realloc(c->frames, c->capacity * sizeof(CacheFrame *)));
	if (frames != nullptr) {
	    c->frames = frames;
	    unsigned char *marks = static_cast<unsigned char *>(
		    realloc(c->marks, c->capacity));
	    if (marks != nullptr) {
		c->marks = marks;
	    }
	    c->room = c->capacity;	/* the marks, shrunk or not, cover it */
	}
    }
    if (c->slots != nullptr && c->slotMask + 1 > SlotsFor(c->capacity)) {
	Rehash(c, c->capacity);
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
    share->version++;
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
    share->memoValid = false;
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
    share->version = 0;
    share->checkedAt = PageShareClock();
    share->leafDepth = nullptr;
    share->memoDepth = 0;
    share->memoLimit = 0;
    share->pages = {nullptr, 0, nullptr, nullptr, 0, 0, 1, 0};
    Forget(share, pag.st_size, dir.st_size);
    return share;
}

} // namespace

/*
 *----------------------------------------------------------------------
 * PageCacheClaim --
 *	The frame of a page, for the caller to fill: the cached one, or a
 *	new or reused frame whose bytes are undefined. Frames handed out
 *	before may be reused by this call. Null when no frame can be had.
 *	A page new to the cache starts unmarked, right behind the hand:
 *	the last to be looked at, and kept only if used again by then.
 *----------------------------------------------------------------------
 */

unsigned char *
PageCacheClaim(PageCache *c, int64_t pageNo)
{
    unsigned char *data = PageCacheFind(c, pageNo);
    if (data != nullptr) {
	return data;
    }
    CacheFrame *frame = nullptr;
    if (c->count < c->capacity && MakeRoom(c)) {
	frame = static_cast<CacheFrame *>(malloc(sizeof(CacheFrame)));
    }
    size_t f;
    if (frame != nullptr) {
	f = c->count++;
	c->frames[f] = frame;
    } else if (c->count > 0) {
	f = Victim(c);
	frame = c->frames[f];
	RemoveSlot(c, PageCacheSlot(c, frame->pageNo));
    } else {
	return nullptr;
    }
    frame->pageNo = pageNo;
    c->marks[f] = 0;
    Insert(c, pageNo, f);
    return frame->data;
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
    size_t i = PageCacheSlot(c, pageNo);
    if (i != SIZE_MAX) {
	FreeFrame(c, c->slots[i].frame);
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
    free(share->pages.slots);
    free(share->pages.frames);
    free(share->pages.marks);
    free(share->leafDepth);
    delete share;
}

/*
 *----------------------------------------------------------------------
 * PageShareResize --
 *	The cache is bounded by the largest request of the handles attached.
 *	Out of that bound comes first the leaf memo, a sixty-fourth of it
 *	(from 2^MEMO_MIN_DEPTH to 2^MEMO_MAX_DEPTH bytes), and then as many
 *	frames as the rest pays for, at least one. The caller holds the lock.
 *----------------------------------------------------------------------
 */

void
PageShareResize(PageShare *share)
{
    size_t bytes = 0;
    for (CacheRequest *r = share->requests; r != nullptr; r = r->next) {
	bytes = r->bytes > bytes ? r->bytes : bytes;
    }
    int limit = MEMO_MIN_DEPTH;
    while (limit < MEMO_MAX_DEPTH && (size_t(64) << (limit + 1)) <= bytes) {
	limit++;
    }
    if (limit != share->memoLimit) {
	share->memoLimit = limit;
	free(share->leafDepth);
	share->leafDepth = nullptr;
	share->memoValid = false;
    }
    size_t memoBytes = size_t(1) << limit;
    share->pages.capacity = FramesWithin(bytes > memoBytes ? bytes - memoBytes : 0);
    Trim(&share->pages, share->pages.capacity);
    Fit(&share->pages);
}

/*
 *----------------------------------------------------------------------
 * PageShareRecheck --
 *	The comparison PageShareCheck found due at time t: the sizes of the
 *	files against those the record knows; when they differ, another
 *	process has changed the files and the record forgets what it cached.
 *----------------------------------------------------------------------
 */

void
PageShareRecheck(PageShare *share, int pagFd, int dirFd, int64_t t)
{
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
