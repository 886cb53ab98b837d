/*
 * pageDb.h --
 *
 *	A page-file hash database: string pairs kept in two files, a page
 *	file "<name>.pag" of 1024-byte pages and a directory file "<name>.dir"
 *	holding a bitmap of split pages (extendible hashing over a 32-bit key
 *	hash). Every modification is written through at once, so the files are
 *	complete after each successful call and closing needs no flush.
 *
 *	The handles of one process on the same files share one bounded cache
 *	of pages and directory blocks, so each sees the others' writes at
 *	once; handles in different processes are not coordinated (there is
 *	no locking: one process may write at a time, and another process's
 *	reader may see stale pages).
 *
 *	Plain C++ without any dependency on Tcl. Errors are reported through
 *	errno. A handle serves one caller at a time; handles on the same
 *	files may be used from different threads.
 */

#ifndef IVRA_PAGEDB_H
#define IVRA_PAGEDB_H

#include <cstddef>
#include <cstdint>

/* Sizes and limits of the file format. */
constexpr int PAGEDB_PAGE_SIZE = 1024;     /* bytes per page of the .pag file */
constexpr int PAGEDB_DIR_BLOCK = 4096;     /* bytes per directory block */
constexpr int PAGEDB_PAIR_MAX = 1008;      /* key + value bytes of one pair */
constexpr int PAGEDB_SPLIT_MAX = 10;       /* split attempts of one store */

/* Bytes of page cache a handle asks for unless told otherwise. */
constexpr size_t PAGEDB_CACHE_DEFAULT = 4 << 20;

/* Modes of PageDbStore. */
constexpr int PAGEDB_INSERT = 0;
constexpr int PAGEDB_REPLACE = 1;

/*
 * A counted byte string. The absent item has a null pointer and size 0.
 * Items returned by the database point into the handle's own buffer and
 * stay valid until the next call on the handle.
 */
struct PageDbItem {
    const char *dptr;
    int dsize;
};

struct PageDb;

PageDb *	PageDbOpen(const char *name, int flags, int mode);
void		PageDbClose(PageDb *db);
void		PageDbSetCacheSize(PageDb *db, size_t bytes);
PageDbItem	PageDbFetch(PageDb *db, PageDbItem key,
		    uint64_t *version = nullptr);
uint64_t	PageDbVersion(PageDb *db);
int		PageDbStore(PageDb *db, PageDbItem key, PageDbItem value,
		    int mode);
int		PageDbDelete(PageDb *db, PageDbItem key);
PageDbItem	PageDbFirstKey(PageDb *db);
PageDbItem	PageDbNextKey(PageDb *db);
uint32_t	PageDbHash(const char *bytes, int size);

#endif /* IVRA_PAGEDB_H */
