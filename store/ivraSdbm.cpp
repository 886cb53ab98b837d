/*
 * ivraSdbm.cpp --
 *
 *	The class Storage=Sdbm (package "ivra::store::sdbm"): instances keep
 *	string pairs persistently in a page-file database. An instance's
 *	client data is its open database record, or null while closed.
 *
 *	A key or value is stored as the bytes of the Tcl string (its internal
 *	UTF-8 form) followed by one zero byte, exactly as written in the
 *	files and hashed; reading drops that last byte again.
 *
 *	An instance destroyed (its command deleted) while a database is open
 *	closes it: a command delete trace, registered by open and removed by
 *	close, owns the record and that duty, so no descriptor outlives the
 *	object. A renamed instance is moved to a new object, which the core
 *	hands the traces of the command on to: the database goes with it. An
 *	instance cleaned up (also by re-creation) keeps its command, so the
 *	class's cleanup method closes the database before the reset drops
 *	the record.
 *
 *	A read of a key value asked before, while the database's version
 *	(PageDbVersion) is the same, gets the value made then (FetchMemo):
 *	most of a read's cost is the lookup and a new value, not the call.
 *
 *	Failures leave an errorCode a script can test: POSIX and the error
 *	number for what the system refused (as Tcl's open reports it), TCL
 *	LOOKUP VARNAME for a missing key.
 */

#include "ivra.h"
#include "pageDb.h"
#include "ivraTclStubs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace {

/*
 * A fetch remembered: the key value asked, the value made for it and the
 * database's version at the time (PageDbVersion). While the version is
 * the same, the same key value gets the same value again, with no lookup
 * and no copy. Holding a reference to the key keeps its text as it was.
 */
struct FetchMemo {
    Tcl_Obj *key;
    Tcl_Obj *value;
    uint64_t version;
};

/*
 * Fetches remembered per open instance: two ways of each set, found by
 * the key value, the newer first.
 */
constexpr int MEMO_SET_BITS = 11;
constexpr size_t MEMO_SLOTS = size_t(2) << MEMO_SET_BITS;

/* The open database of an instance. */
struct SdbmRecord {
    int flags;			/* open flags: O_RDONLY, or O_RDWR | O_CREAT */
    PageDb *db;
    IvraObject *object;		/* owner ... */
    Tcl_Command token;		/* ... and its command, for the trace; both
				 * null while a rename moves the instance */
    bool remembers;		/* fetches are remembered (cache not 0) */
    FetchMemo *memo;		/* MEMO_SLOTS of them once the first is */
};

void InstanceTraced(ClientData cd, Tcl_Interp *interp, const char *oldName,
	const char *newName, int flags);

/* The events of an instance's command that its trace follows. */
constexpr int WATCHED = TCL_TRACE_DELETE | TCL_TRACE_RENAME;

#ifdef IVRA_USE_MALLOC
void *AllocBytes(size_t size) { return malloc(size); }
void FreeBytes(void *ptr) { free(ptr); }
#else
void *AllocBytes(size_t size) { return ckalloc(size); }
void FreeBytes(void *ptr) { ckfree(static_cast<char *>(ptr)); }
#endif

/* What each method accepts: words after the method name, and its usage. */
struct MethodSpec {
    const char *name;
    int minArgs;
    int maxArgs;
    const char *usage;
    bool needsOpen;
};

constexpr MethodSpec OPEN_SPEC = {"open", 1, 4, "open filename ?-readonly? ?-cache bytes?", false};
constexpr MethodSpec CLOSE_SPEC = {"close", 0, 0, "close", true};
constexpr MethodSpec SET_SPEC = {"set", 1, 2, "set key ?value?", true};
constexpr MethodSpec EXISTS_SPEC = {"exists", 1, 1, "exists variable", true};
constexpr MethodSpec NAMES_SPEC = {"names", 0, 0, "names", true};
constexpr MethodSpec UNSET_SPEC = {"unset", 1, 1, "unset key", true};
constexpr MethodSpec FIRSTKEY_SPEC = {"firstkey", 0, 0, "firstkey", true};
constexpr MethodSpec NEXTKEY_SPEC = {"nextkey", 0, 0, "nextkey", true};

/* Options of open, in the order of OpenOption. */
constexpr const char *OPEN_OPTIONS[] = {"-cache", "-readonly", nullptr};
enum OpenOption { OPEN_CACHE, OPEN_READONLY };

/*
 * IsGoing --
 *	Whether an object is destroyed or being destroyed: a method can
 *	still run on it after a trace destroyed it under the call.
 */
bool
IsGoing(const IvraObject *obj)
{
    return obj->liveInterp == nullptr || obj->cmdToken == nullptr;
}

/*
 * AdoptRecord --
 *	The record a renamed instance brought along: its command carries the
 *	trace of a record no object holds (InstanceTraced), which becomes the
 *	instance's own. Null when there is none.
 */
SdbmRecord *
AdoptRecord(Tcl_Interp *interp, IvraObject *obj)
{
    if (IsGoing(obj)) {
	return nullptr;
    }
    SdbmRecord *rec = static_cast<SdbmRecord *>(Tcl_CommandTraceInfo(interp,
	    Tcl_GetString(obj->nameObj), TCL_GLOBAL_ONLY, InstanceTraced, nullptr));
    if (rec == nullptr || rec->object != nullptr) {
	return nullptr;
    }
    rec->object = obj;
    rec->token = obj->cmdToken;
    IvraSetObjClientData(obj, rec);
    return rec;
}

/*
 * BeginMethod --
 *	The checks every method makes first, in order: a receiver, the word
 *	count, and (except open) an open database, which a renamed instance
 *	takes up first. On success *recPtr is the instance's record (null for
 *	open on a closed instance).
 */
int
BeginMethod(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
	const MethodSpec &spec, SdbmRecord **recPtr)
{
    IvraObject *obj = static_cast<IvraObject *>(cd);
    if (obj == nullptr) {
	return IvraObjErrType(interp, objv[0], "Object");
    }
    if (objc - 1 < spec.minArgs || objc - 1 > spec.maxArgs) {
	return IvraObjErrArgCnt(interp, obj->nameObj, spec.usage);
    }
    *recPtr = static_cast<SdbmRecord *>(IvraGetObjClientData(obj));
    if (*recPtr == nullptr) {
	*recPtr = AdoptRecord(interp, obj);
    }
    if (spec.needsOpen && *recPtr == nullptr) {
	return IvraVarErrMsg(interp, "Called ", spec.name, " on '",
		Tcl_GetString(obj->nameObj), "', but database was not opened yet.",
		(char *) nullptr);
    }
    return TCL_OK;
}

/*
 * KeyItem --
 *	A Tcl value as stored: its bytes and the terminating zero. A text
 *	too long for any pair gets the size of the shortest pair that is too
 *	long, so that its length never overflows on its way into the database.
 */
PageDbItem
KeyItem(Tcl_Obj *value)
{
    if (value->bytes == nullptr) {
	Tcl_GetString(value);	/* a key usually has its text already */
    }
    int length = value->length;
    return {value->bytes, length < PAGEDB_PAIR_MAX ? length + 1 : PAGEDB_PAIR_MAX + 1};
}

/*
 * PosixFailure --
 *	Ends a failure whose message is already in the result: the errorCode
 *	becomes POSIX, the error number's name and its text, as Tcl's own
 *	file commands set it.
 */
int
PosixFailure(Tcl_Interp *interp, int err)
{
    Tcl_SetErrno(err);
    Tcl_PosixError(interp);
    return TCL_ERROR;
}

/*
 * KeyFailure --
 *	Fails a call on one key with the message before + key + after and an
 *	errorCode: TCL LOOKUP VARNAME and the key for a key that is not there
 *	(ENOENT), as for a missing variable, else the system's error. A key
 *	too long for any pair shows only its first bytes and "...", so that
 *	the message of a key near the largest string still fits in one.
 */
int
KeyFailure(Tcl_Interp *interp, Tcl_Obj *keyObj, const char *before,
	const char *after, int err)
{
    int length;
    const char *bytes = Tcl_GetStringFromObj(keyObj, &length);
    int shown = length;
    if (length > PAGEDB_PAIR_MAX) {
	shown = PAGEDB_PAIR_MAX;
	while (shown > 0 && (bytes[shown] & 0xC0) == 0x80) {
	    shown--;		/* not inside a character */
	}
    }
    Tcl_Obj *key = Tcl_NewStringObj(bytes, shown);
    Tcl_IncrRefCount(key);
    if (shown < length) {
	Tcl_AppendToObj(key, "...", 3);
    }
    Tcl_Obj *msg = Tcl_ObjPrintf("%s%s%s", before, Tcl_GetString(key), after);
    Tcl_SetObjResult(interp, msg);
    if (err == ENOENT) {
	Tcl_SetErrorCode(interp, "TCL", "LOOKUP", "VARNAME", Tcl_GetString(key),
		(char *) nullptr);
    } else {
	PosixFailure(interp, err);
    }
    Tcl_DecrRefCount(key);
    return TCL_ERROR;
}

/*
 * Writable --
 *	Whether the instance may change its database. A database opened
 *	read-only refuses as a descriptor opened for reading does (EBADF),
 *	before the database is asked.
 */
bool
Writable(const SdbmRecord *rec)
{
    if ((rec->flags & O_ACCMODE) == O_RDONLY) {
	errno = EBADF;
	return false;
    }
    return true;
}

/* StoredLength -- the length of stored bytes as text, without the last byte. */
int
StoredLength(PageDbItem item)
{
    return item.dsize > 0 ? item.dsize - 1 : 0;
}

/* StoredText -- stored bytes back as a Tcl value. */
Tcl_Obj *
StoredText(PageDbItem item)
{
    return Tcl_NewStringObj(item.dptr, StoredLength(item));
}

/*
 * SetTextResult --
 *	Make text the interpreter's result. The result value is refilled
 *	when nothing else holds it, as after the previous command's result
 *	was let go: a fetch then makes no new value.
 */
void
SetTextResult(Tcl_Interp *interp, const char *bytes, int length)
{
    Tcl_Obj *result = Tcl_GetObjResult(interp);
    if (Tcl_IsShared(result)) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj(bytes, length));
    } else {
	Tcl_SetStringObj(result, bytes, length);
    }
}

/*
 * MemoSet --
 *	The two ways where a fetch of a key value is remembered, or null
 *	when the instance remembers none. Key values are records of one
 *	allocator, which Fibonacci hashing of their addresses spreads.
 */
FetchMemo *
MemoSet(SdbmRecord *rec, Tcl_Obj *key)
{
    if (!rec->remembers) {
	return nullptr;
    }
    if (rec->memo == nullptr) {
	rec->memo = static_cast<FetchMemo *>(AllocBytes(MEMO_SLOTS * sizeof(FetchMemo)));
	memset(rec->memo, 0, MEMO_SLOTS * sizeof(FetchMemo));
    }
    uintptr_t h = reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull;
    return &rec->memo[2 * (h >> (64 - MEMO_SET_BITS))];
}

/*
 * Recalled --
 *	The value remembered for a key value, when the database has not
 *	changed since it was fetched; else null. Only a key value found
 *	costs the look at the version.
 */
Tcl_Obj *
Recalled(SdbmRecord *rec, const FetchMemo *set, Tcl_Obj *key)
{
    const FetchMemo *way = set[0].key == key ? &set[0]
	    : set[1].key == key ? &set[1] : nullptr;
    if (way == nullptr || way->version != PageDbVersion(rec->db)) {
	return nullptr;
    }
    return way->value;
}

/* LetGo -- empty a way, releasing what it holds. */
void
LetGo(FetchMemo *way)
{
    if (way->key != nullptr) {
	Tcl_DecrRefCount(way->key);
	Tcl_DecrRefCount(way->value);
	way->key = nullptr;
    }
}

/*
 * Remember --
 *	Keep a fetch in its set: in place of an older fetch of the same key
 *	value, else as the newer way, the newer one before becoming the
 *	older and the older one let go.
 */
void
Remember(FetchMemo *set, Tcl_Obj *key, Tcl_Obj *value, uint64_t version)
{
    Tcl_IncrRefCount(key);
    Tcl_IncrRefCount(value);
    FetchMemo *way = &set[0];
    if (set[1].key == key) {
	way = &set[1];
    } else if (set[0].key != key) {
	LetGo(&set[1]);
	set[1] = set[0];
	set[0].key = nullptr;
    }
    LetGo(way);
    *way = {key, value, version};
}

/*
 * CloseRecord --
 *	Close an instance's database and free its record and the fetches it
 *	remembers; the instance's client data is cleared when the instance
 *	is still there to hold it.
 */
void
CloseRecord(SdbmRecord *rec, bool objectAlive)
{
    if (rec->memo != nullptr) {
	for (size_t i = 0; i < MEMO_SLOTS; i++) {
	    LetGo(&rec->memo[i]);
	}
	FreeBytes(rec->memo);
    }
    PageDbClose(rec->db);
    if (objectAlive && IvraGetObjClientData(rec->object) == rec) {
	IvraSetObjClientData(rec->object, nullptr);
    }
    FreeBytes(rec);
}

/*
 * InstanceTraced --
 *	Delete and rename trace of an open instance's command. A deletion
 *	closes the database. A rename moves the instance to a new object and
 *	this trace to its command: the old object lets go of the record here,
 *	and the new one takes it up at its first method call (AdoptRecord),
 *	as its record and command are not there yet. The owner is alive as
 *	long as its command still carries the object record's delete
 *	callback (it runs after this trace, and may send destroy, whose
 *	methods must then find the instance closed); a record already torn
 *	down at shutdown has cleared that callback and is not touched.
 */
void
InstanceTraced(ClientData cd, Tcl_Interp *, const char *, const char *,
	int flags)
{
    SdbmRecord *rec = static_cast<SdbmRecord *>(cd);
    Tcl_CmdInfo info;
    bool alive = rec->object != nullptr
	    && Tcl_GetCommandInfoFromToken(rec->token, &info)
	    && info.deleteProc != nullptr && info.objClientData == rec->object;
    if (flags & TCL_TRACE_DELETE) {
	CloseRecord(rec, alive);
	return;
    }
    if (alive && IvraGetObjClientData(rec->object) == rec) {
	IvraSetObjClientData(rec->object, nullptr);
    }
    rec->object = nullptr;
    rec->token = nullptr;
}

/*
 * WatchInstance --
 *	Add (watch) or remove the trace of an instance's command,
 *	found under its current name, which may differ from the name at open.
 */
void
WatchInstance(Tcl_Interp *interp, SdbmRecord *rec, bool watch)
{
    Tcl_Obj *name = Tcl_NewObj();
    Tcl_IncrRefCount(name);
    Tcl_GetCommandFullName(interp, rec->token, name);
    if (watch) {
	Tcl_TraceCommand(interp, Tcl_GetString(name), WATCHED,
		InstanceTraced, rec);
    } else {
	Tcl_UntraceCommand(interp, Tcl_GetString(name), WATCHED,
		InstanceTraced, rec);
    }
    Tcl_DecrRefCount(name);
}

/*
 *----------------------------------------------------------------------
 * The instance methods.
 *----------------------------------------------------------------------
 */

/* OpenFailure -- open of the files nameObj names failed with err. */
int
OpenFailure(Tcl_Interp *interp, IvraObject *obj, Tcl_Obj *nameObj, int err)
{
    IvraVarErrMsg(interp, "Open on '", Tcl_GetString(obj->nameObj),
	    "' failed with '", Tcl_GetString(nameObj), "'.", (char *) nullptr);
    return PosixFailure(interp, err);
}

/*
 * SystemName --
 *	The base name of the database files as the system takes it, in
 *	native: with tilde substitution and in the system's encoding of file
 *	names, as Tcl's own file commands take a name, so that the files are
 *	the ones a script names with them. A user that does not exist fails
 *	with Tcl's message, a name holding a NUL (which the system would cut
 *	there) as an open that failed with EINVAL. The caller frees native.
 */
int
SystemName(Tcl_Interp *interp, IvraObject *obj, Tcl_Obj *nameObj,
	Tcl_DString *native)
{
    Tcl_DString translated;
    Tcl_DStringInit(native);
    Tcl_ResetResult(interp);		/* a failure's message goes after it */
    const char *name = Tcl_TranslateFileName(interp, Tcl_GetString(nameObj),
	    &translated);
    if (name == nullptr) {
	return TCL_ERROR;
    }
    Tcl_UtfToExternalDString(nullptr, name, -1, native);
    Tcl_DStringFree(&translated);
    if (strlen(Tcl_DStringValue(native))
	    != static_cast<size_t>(Tcl_DStringLength(native))) {
	return OpenFailure(interp, obj, nameObj, EINVAL);
    }
    return TCL_OK;
}

/* The settings of open: its flags and the page cache's bound. */
struct OpenSettings {
    int flags;
    Tcl_WideInt cacheBytes;
};

/*
 * ParseOpenOptions --
 *	The options after the file name of open: -readonly, and -cache with
 *	a byte count of 0 or more.
 */
int
ParseOpenOptions(Tcl_Interp *interp, IvraObject *obj, int objc,
	Tcl_Obj *const objv[], OpenSettings *settings)
{
    for (int i = 2; i < objc; i++) {
	int index;
	if (Tcl_GetIndexFromObj(interp, objv[i], OPEN_OPTIONS, "option", 0,
		&index) != TCL_OK) {
	    return TCL_ERROR;
	}
	switch (static_cast<OpenOption>(index)) {
	case OPEN_CACHE:
	    if (++i == objc) {
		return IvraObjErrArgCnt(interp, obj->nameObj, OPEN_SPEC.usage);
	    }
	    if (Tcl_GetWideIntFromObj(interp, objv[i], &settings->cacheBytes) != TCL_OK) {
		return TCL_ERROR;
	    }
	    if (settings->cacheBytes < 0) {
		Tcl_SetObjResult(interp, Tcl_ObjPrintf(
			"expected a cache size of 0 or more bytes but got \"%s\"",
			Tcl_GetString(objv[i])));
		Tcl_SetErrorCode(interp, "TCL", "VALUE", "NUMBER", (char *) nullptr);
		return TCL_ERROR;
	    }
	    break;
	case OPEN_READONLY:
	    settings->flags = O_RDONLY;
	    break;
	}
    }
    return TCL_OK;
}

int
SdbmOpen(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, OPEN_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    IvraObject *obj = static_cast<IvraObject *>(cd);
    if (rec != nullptr) {
	return IvraVarErrMsg(interp, "Called open on '", Tcl_GetString(obj->nameObj),
		"', but open database was not closed before.", (char *) nullptr);
    }
    if (IsGoing(obj)) {
	/* Nothing would close the database: the delete trace is past. */
	IvraVarErrMsg(interp, "can't open a database: object ",
		Tcl_GetString(obj->nameObj), " is being destroyed", (char *) nullptr);
	Tcl_SetErrorCode(interp, "IVRA", "DESTROYED", Tcl_GetString(obj->nameObj),
		(char *) nullptr);
	return TCL_ERROR;
    }
    OpenSettings settings = {O_RDWR | O_CREAT, PAGEDB_CACHE_DEFAULT};
    if (ParseOpenOptions(interp, obj, objc, objv, &settings) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_DString native;
    if (SystemName(interp, obj, objv[1], &native) != TCL_OK) {
	Tcl_DStringFree(&native);
	return TCL_ERROR;
    }
    PageDb *db = PageDbOpen(Tcl_DStringValue(&native), settings.flags, 0644);
    int err = errno;
    Tcl_DStringFree(&native);
    if (db == nullptr) {
	return OpenFailure(interp, obj, objv[1], err);
    }
    PageDbSetCacheSize(db, static_cast<size_t>(settings.cacheBytes));
    rec = static_cast<SdbmRecord *>(AllocBytes(sizeof(SdbmRecord)));
    *rec = {settings.flags, db, obj, obj->cmdToken, settings.cacheBytes > 0, nullptr};
    IvraSetObjClientData(obj, rec);
    WatchInstance(interp, rec, true);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int
SdbmClose(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, CLOSE_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    WatchInstance(interp, rec, false);
    CloseRecord(rec, true);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int
SdbmSet(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, SET_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    PageDbItem key = KeyItem(objv[1]);
    if (objc == 2) {
	FetchMemo *set = MemoSet(rec, objv[1]);
	Tcl_Obj *known = set != nullptr ? Recalled(rec, set, objv[1]) : nullptr;
	if (known != nullptr) {
	    Tcl_SetObjResult(interp, known);
	    return TCL_OK;
	}
	uint64_t version;
	PageDbItem value = PageDbFetch(rec->db, key, &version);
	if (value.dptr == nullptr && errno == ENOENT) {
	    return KeyFailure(interp, objv[1], "no such variable '", "'", ENOENT);
	}
	if (value.dptr == nullptr) {
	    return KeyFailure(interp, objv[1], "read of variable '", "' failed.", errno);
	}
	if (set == nullptr) {
	    SetTextResult(interp, value.dptr, StoredLength(value));
	    return TCL_OK;
	}
	Tcl_Obj *text = StoredText(value);
	Remember(set, objv[1], text, version);
	Tcl_SetObjResult(interp, text);
	return TCL_OK;
    }
    if (!Writable(rec) || PageDbStore(rec->db, key, KeyItem(objv[2]),
	    PAGEDB_REPLACE) != 0) {
	return KeyFailure(interp, objv[1], "set of variable '", "' failed.", errno);
    }
    Tcl_SetObjResult(interp, objv[2]);
    return TCL_OK;
}

int
SdbmExists(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, EXISTS_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    bool found = PageDbFetch(rec->db, KeyItem(objv[1])).dptr != nullptr;
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(found));
    return TCL_OK;
}

/*
 * WalkFailure --
 *	Fails a method that walks the keys, ended by a read error (errno
 *	not 0) instead of the end of the keys: "METHOD of 'OBJ' failed." and
 *	the system's error, so that no part of the keys passes for all.
 */
int
WalkFailure(Tcl_Interp *interp, ClientData cd, const MethodSpec &spec)
{
    int err = errno;
    IvraVarErrMsg(interp, spec.name, " of '",
	    Tcl_GetString(static_cast<IvraObject *>(cd)->nameObj), "' failed.",
	    (char *) nullptr);
    return PosixFailure(interp, err);
}

int
SdbmNames(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, NAMES_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_Obj *list = Tcl_NewObj();
    Tcl_IncrRefCount(list);
    PageDbItem key;
    for (key = PageDbFirstKey(rec->db); key.dptr != nullptr;
	    key = PageDbNextKey(rec->db)) {
	Tcl_ListObjAppendElement(nullptr, list, StoredText(key));
    }
    int code = errno != 0 ? WalkFailure(interp, cd, NAMES_SPEC) : TCL_OK;
    if (code == TCL_OK) {
	Tcl_SetObjResult(interp, list);
    }
    Tcl_DecrRefCount(list);
    return code;
}

int
SdbmUnset(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, UNSET_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    PageDbItem key = KeyItem(objv[1]);
    if (!Writable(rec) || PageDbDelete(rec->db, key) != 0) {
	return KeyFailure(interp, objv[1], "Tried to unset '",
		"' but key does not exist.", errno);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* SetKeyResult -- one iteration step's key text, up to its zero byte. */
void
SetKeyResult(Tcl_Interp *interp, PageDbItem key)
{
    int length = 0;
    if (key.dptr != nullptr) {
	const void *nul = memchr(key.dptr, '\0', key.dsize);
	length = nul ? static_cast<int>(static_cast<const char *>(nul) - key.dptr)
		: key.dsize;
    }
    SetTextResult(interp, key.dptr, length);
}

int
SdbmFirstKey(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, FIRSTKEY_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    PageDbItem key = PageDbFirstKey(rec->db);
    if (key.dptr == nullptr && errno != 0) {
	return WalkFailure(interp, cd, FIRSTKEY_SPEC);
    }
    SetKeyResult(interp, key);
    return TCL_OK;
}

int
SdbmNextKey(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, NEXTKEY_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    PageDbItem key = PageDbNextKey(rec->db);
    if (key.dptr == nullptr && errno != 0) {
	return WalkFailure(interp, cd, NEXTKEY_SPEC);
    }
    SetKeyResult(interp, key);
    return TCL_OK;
}

struct MethodEntry {
    const char *name;
    Tcl_ObjCmdProc *proc;
};

constexpr MethodEntry METHODS[] = {
    {"open", SdbmOpen},
    {"close", SdbmClose},
    {"set", SdbmSet},
    {"exists", SdbmExists},
    {"names", SdbmNames},
    {"unset", SdbmUnset},
    {"firstkey", SdbmFirstKey},
    {"nextkey", SdbmNextKey},
};

/*
 * The class itself. Its cleanup closes an open database (close fails only
 * on a closed one) and then goes on with the reset.
 */
constexpr char CLASS_SCRIPT[] =
    "::ivra::Class create ::ivra::store::Storage=Sdbm"
    " -superclass ::ivra::store::Storage\n"
    "::ivra::store::Storage=Sdbm instproc cleanup args {\n"
    "    catch {::ivra::my close}\n"
    "    ::ivra::next\n"
    "}\n";

} // namespace

/*
 *----------------------------------------------------------------------
 * Ivrasdbm_Init --
 *	Create the class ::ivra::store::Storage=Sdbm below Storage (package
 *	"ivra::store") and register its compiled methods. Every name is
 *	given in full, so that nothing of the user's global namespace is
 *	called or replaced. The package is provided only once all of that
 *	has worked, so that a failed load does not leave a package behind
 *	that seems present but has no class.
 *----------------------------------------------------------------------
 */

extern "C" DLLEXPORT int
Ivrasdbm_Init(Tcl_Interp *interp)
{
    if (IvraBindTclStubs(interp, "8.1", "the storage class") == nullptr) {
	return TCL_ERROR;
    }
    if (Tcl_PkgRequire(interp, "ivra::store", nullptr, 0) == nullptr) {
	return TCL_ERROR;
    }
    if (Tcl_EvalEx(interp, CLASS_SCRIPT, -1, TCL_EVAL_GLOBAL) != TCL_OK) {
	return TCL_ERROR;
    }
    IvraClass *cl = IvraGetClass(interp, "::ivra::store::Storage=Sdbm");
    if (cl == nullptr) {
	return IvraVarErrMsg(interp, "class Storage=Sdbm was not created",
		(char *) nullptr);
    }
    for (const MethodEntry &m : METHODS) {
	IvraAddIMethod(interp, cl, m.name, m.proc, nullptr, nullptr);
    }
    if (Tcl_PkgProvide(interp, "ivra::store::sdbm", "1.0") != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(1));
    return TCL_OK;
}
