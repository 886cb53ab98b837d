/*
 * ivrabench.c --
 *
 *	Measurement helper of the core benchmark: "ivrabench::measure label
 *	script" evaluates the script once and returns its wall time in
 *	nanoseconds. Under callgrind it also zeroes the counters before and
 *	dumps them (under the label) after, so that one run of the benchmark
 *	yields the instruction count of every measured region.
 */

#include <tcl.h>
#include <time.h>
#include <valgrind/callgrind.h>

static int
MeasureCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    struct timespec start, end;
    int code;

    (void) cd;
    if (objc != 3) {
	Tcl_WrongNumArgs(interp, 1, objv, "label script");
	return TCL_ERROR;
    }
    CALLGRIND_ZERO_STATS;
    clock_gettime(CLOCK_MONOTONIC, &start);
    code = Tcl_EvalObjEx(interp, objv[2], 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    CALLGRIND_DUMP_STATS_AT(Tcl_GetString(objv[1]));
    if (code != TCL_OK) {
	return code;
    }
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(
	    (Tcl_WideInt) (end.tv_sec - start.tv_sec) * 1000000000
	    + (end.tv_nsec - start.tv_nsec)));
    return TCL_OK;
}

/*
 * "ivrabench::nop": a command that does nothing, the cost of a plain Tcl
 * command call.
 */
static int
NopCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    (void) cd;
    (void) interp;
    (void) objc;
    (void) objv;
    return TCL_OK;
}

int
Ivrabench_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) == NULL) {
	return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "ivrabench::measure", MeasureCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "ivrabench::nop", NopCmd, NULL, NULL);
    return Tcl_PkgProvide(interp, "ivrabench", "1.0");
}
