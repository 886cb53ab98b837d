/*
 * ivraTclStubs.h --
 *
 *	Binding a library of this project to Tcl's stub table. Every library
 *	links its own copy of Tcl's stub library and so binds on its own; the
 *	check below is shared by all of them, header-only, because nothing of
 *	Tcl can be called before the binding.
 */

#ifndef IVRA_TCL_STUBS_H
#define IVRA_TCL_STUBS_H

#include <tclInt.h>

/*
 *----------------------------------------------------------------------
 *
 * IvraBindTclStubs --
 *
 *	Tcl_InitStubs with a check it lacks: it takes the stub table that the
 *	interpreter's package Tcl was provided with, unseen, as the table of
 *	the whole library. A script may forget that package and provide it
 *	again (a safe interpreter may too), which leaves no table there, and
 *	the load would bring the process down. The interpreter's own table
 *	asks first; "who" names the library in the error.
 *
 *----------------------------------------------------------------------
 */

static inline const char *
IvraBindTclStubs(Tcl_Interp *interp, const char *version, const char *who)
{
    const TclStubs *own = reinterpret_cast<Interp *>(interp)->stubTable;
    if (own != nullptr && own->magic == TCL_STUB_MAGIC) {
	ClientData table = nullptr;
	if (own->tcl_PkgRequireEx(interp, "Tcl", version, 0, &table)
		== nullptr) {
	    return nullptr;
	}
	if (table == nullptr) {
	    Tcl_Obj *msg = own->tcl_NewStringObj("package Tcl was provided "
		    "again without Tcl's stub table: ", -1);
	    own->tcl_AppendStringsToObj(msg, who, " cannot start",
		    static_cast<char *>(nullptr));
	    own->tcl_SetObjResult(interp, msg);
	    own->tcl_SetErrorCode(interp, "IVRA", "INIT", "STUBS",
		    static_cast<char *>(nullptr));
	    return nullptr;
	}
    }
    return Tcl_InitStubs(interp, version, 0);
}

#endif /* IVRA_TCL_STUBS_H */
