/*
 * ivraStubLib.cpp --
 *
 *	The stub library, libivrastub1.0.a, linked into every native
 *	extension built with USE_IVRA_STUBS: Ivra_InitStubs fetches the
 *	stub tables the package "Ivra" was provided with. It uses Tcl only
 *	through Tcl's own stubs, so the extension binds to Tcl first.
 */

#ifndef USE_IVRA_STUBS
#define USE_IVRA_STUBS
#endif
#include "ivra.h"

const IvraStubs *ivraStubsPtr = nullptr;
const IvraIntStubs *ivraIntStubsPtr = nullptr;

/*
 *----------------------------------------------------------------------
 *
 * Ivra_InitStubs --
 *
 *	Requires the package and takes its stub tables, which it checks
 *	before any call can go through them.
 *
 *	Results:
 *	The version of the package, or NULL with an error in interp (the
 *	package could not be had, or was provided without stub tables).
 *
 *----------------------------------------------------------------------
 */

extern "C" const char *
Ivra_InitStubs(Tcl_Interp *interp, const char *version, int exact)
{
    ClientData data = nullptr;
    const char *actual = Tcl_PkgRequireEx(interp, "Ivra", version, exact,
	    &data);
    if (actual == nullptr) {
	return nullptr;
    }
    const IvraStubs *stubs = static_cast<const IvraStubs *>(data);
    if (stubs == nullptr || stubs->magic != IVRA_STUBS_MAGIC
	    || stubs->hooks == nullptr || stubs->hooks->ivraIntStubs == nullptr
	    || stubs->hooks->ivraIntStubs->magic != IVRA_STUBS_MAGIC) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"package \"Ivra\" %s was provided without its stub table",
		actual));
	Tcl_SetErrorCode(interp, "IVRA", "STUBS", static_cast<char *>(nullptr));
	return nullptr;
    }
    ivraStubsPtr = stubs;
    ivraIntStubsPtr = stubs->hooks->ivraIntStubs;
    return actual;
}
