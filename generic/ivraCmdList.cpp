/*
 * ivraCmdList.cpp --
 *
 *	Ordered, singly linked lists of command references, identified by
 *	the address of their head pointer: what mixin and filter
 *	registrations and orders are made of. The free procedure (may be
 *	NULL) releases the client data of an entry before the entry goes.
 *
 *	Invariant: every entry holds a reference on its command, so a
 *	deleted command stays readable and shows itself by its non-zero
 *	command epoch.
 */

#include "ivraInt.h"

#include <cstring>

/*
 *----------------------------------------------------------------------
 *
 * FreeCommandEntry --
 *
 *	Releases an unlinked entry: its client data (through freeProc), its
 *	name, its command reference and its memory.
 *
 *----------------------------------------------------------------------
 */

static void
FreeCommandEntry(IvraCmdList *entry, IvraCmdListFreeProc *freeProc)
{
    if (freeProc != nullptr) {
	freeProc(entry);
    }
    if (entry->nameObj != nullptr) {
	Tcl_DecrRefCount(entry->nameObj);
    }
    IvraReleaseCommand(reinterpret_cast<Command *>(entry->cmdPtr));
    IvraFree(entry);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCommandListName --
 *
 *	The entry's command name as a value, kept in the entry. A rename
 *	shows as a name that differs from the one kept, which is then made
 *	again.
 *
 *----------------------------------------------------------------------
 */

Tcl_Obj *
IvraCommandListName(Tcl_Interp *interp, IvraCmdList *entry)
{
    const char *name = Tcl_GetCommandName(interp, entry->cmdPtr);
    if (entry->nameObj != nullptr) {
	if (std::strcmp(TclGetString(entry->nameObj), name) == 0) {
	    return entry->nameObj;
	}
	Tcl_DecrRefCount(entry->nameObj);
    }
    entry->nameObj = Tcl_NewStringObj(name, -1);
    Tcl_IncrRefCount(entry->nameObj);
    return entry->nameObj;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCommandListAppend --
 *
 *	Appends an entry for cmd, holding a reference on it, and returns it;
 *	with noDuplicates, the entry that already holds cmd instead.
 *
 *----------------------------------------------------------------------
 */

IvraCmdList *
IvraCommandListAppend(IvraCmdList **listPtr, Tcl_Command cmd,
	int noDuplicates)
{
    for (; *listPtr != nullptr; listPtr = &(*listPtr)->next) {
	if (noDuplicates && (*listPtr)->cmdPtr == cmd) {
	    return *listPtr;
	}
    }
    IvraCmdList *entry = static_cast<IvraCmdList *>(
	    IvraAlloc(sizeof(IvraCmdList)));
    entry->cmdPtr = cmd;
    IvraHoldCommand(reinterpret_cast<Command *>(cmd));
    *listPtr = entry;
    return entry;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCommandListPrune --
 *
 *	Unlinks and frees the entries of deleted commands.
 *
 *----------------------------------------------------------------------
 */

void
IvraCommandListPrune(IvraCmdList **listPtr, IvraCmdListFreeProc *freeProc)
{
    while (*listPtr != nullptr) {
	IvraCmdList *entry = *listPtr;
	if (reinterpret_cast<Command *>(entry->cmdPtr)->cmdEpoch != 0) {
	    *listPtr = entry->next;
	    FreeCommandEntry(entry, freeProc);
	} else {
	    listPtr = &entry->next;
	}
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCommandListClear --
 *
 *	Unlinks and frees every entry; the list is empty after.
 *
 *----------------------------------------------------------------------
 */

void
IvraCommandListClear(IvraCmdList **listPtr, IvraCmdListFreeProc *freeProc)
{
    while (*listPtr != nullptr) {
	IvraCmdList *entry = *listPtr;
	*listPtr = entry->next;
	FreeCommandEntry(entry, freeProc);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCommandListRemove --
 *
 *	Unlinks and frees the first entry holding the command.
 *
 *----------------------------------------------------------------------
 */

void
IvraCommandListRemove(IvraCmdList **listPtr, Tcl_Command cmd,
	IvraCmdListFreeProc *freeProc)
{
    for (; *listPtr != nullptr; listPtr = &(*listPtr)->next) {
	IvraCmdList *entry = *listPtr;
	if (entry->cmdPtr == cmd) {
	    *listPtr = entry->next;
	    FreeCommandEntry(entry, freeProc);
	    return;
	}
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCommandListFind, IvraCommandListFindName --
 *
 *	The first entry holding the command, or whose command's simple name
 *	is the given text; NULL when there is none.
 *
 *----------------------------------------------------------------------
 */

IvraCmdList *
IvraCommandListFind(IvraCmdList *list, Tcl_Command cmd)
{
    while (list != nullptr && list->cmdPtr != cmd) {
	list = list->next;
    }
    return list;
}

IvraCmdList *
IvraCommandListFindName(IvraCmdList *list, const char *name)
{
    for (; list != nullptr; list = list->next) {
	const char *cmdName = Tcl_GetCommandName(nullptr, list->cmdPtr);
	if (cmdName[0] == name[0] && std::strcmp(cmdName, name) == 0) {
	    return list;
	}
    }
    return nullptr;
}
