/*
 * pageDb.h --
 *
 *	A page-file hash database: string pairs kept in two files, a page
 *	file "<name>.pag" of 1024-byte pages and a directory file "<name>.dir"
 *	holding a bitmap of split pages (extendible hashing over a 32-bit key
 *	hash). Every modification is written through at once, so the files are
 *	complete after each successful call and closing needs no flush.
 *
 *	Plain C++ without any dependency on Tcl. Errors are reported through
 *	errno. A handle serves one caller at a time; handles on the same files
 *	are not coordinated.
 */

#ifndef IVRA_PAGEDB_H
#define IVRA_PAGEDB_H

#include <cstdint>

/* Sizes and limits of the file format. */
constexpr int PAGEDB_PAGE_SIZE = 1024;     /* bytes per page of the .pag file */
constexpr int PAGEDB_DIR_BLOCK = 4096;     /* bytes per directory block */
constexpr int PAGEDB_PAIR_MAX = 1008;      /* key + value bytes of one pair */
constexpr int PAGEDB_SPLIT_MAX = 10;       /* split attempts of one store */

/* Modes of PageDbStore. */
constexpr int PAGEDB_INSERT = 0;
constexpr int PAGEDB_REPLACE = 1;

/*
 * A counted byte string. The absent item has a null pointer and size 0.
 * Items returned by the database point into the handle's page buffer and
 * stay valid only until the next call on the handle.
 */
struct PageDbItem {
    const char *dptr;
    int dsize;
};

struct PageDb;

PageDb *	PageDbOpen(const char *name, int flags, int mode);
void		PageDbClose(PageDb *db);
PageDbItem	PageDbFetch(PageDb *db, PageDbItem key);
int		PageDbStore(PageDb *db, PageDbItem key, PageDbItem value,
		    int mode);
int		PageDbDelete(PageDb *db, PageDbItem key);
PageDbItem	PageDbFirstKey(PageDb *db);
PageDbItem	PageDbNextKey(PageDb *db);
uint32_t	PageDbHash(const char *bytes, int size);

#endif /* IVRA_PAGEDB_H */
