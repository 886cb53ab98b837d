/*
 * fuzz_expat.cpp --
 *
 *	libFuzzer driver for the expat command. The first two input bytes
 *	choose how the rest is fed (as Tcl's string bytes, decoded from
 *	UTF-8 or as a byte array; by parse in one piece or in pieces of some
 *	size, or by parsefile from a file), whether text is joined, and which
 *	of the disruptive callback actions are on; the callbacks cycle
 *	through normal returns, break, continue, errors and switching the
 *	default callback and text joining.
 */

#include <tcl.h>

#include <cstddef>
#include <cstdint>

#include <unistd.h>

extern "C" int Ivraexpat_Init(Tcl_Interp *interp);

namespace {

/*
 * The callbacks and the driver, in Tcl. cb gets the event kind and words;
 * its action depends on a counter stepped by a stride from the input.
 */
constexpr const char DRIVER[] = R"TCL(
proc cb {kind args} {
    set c [expr {[incr ::n $::stride] % 13}]
    switch $c {
	0 {return -code break}
	1 {return -code continue}
	2 {error "failed in $kind"}
	3 {return -code return x}
	4 {if {$::flags & 16} {p reset}}
	5 {if {$::flags & 32} {catch {p parse <x/>}}}
	6 {if {$::flags & 64} {rename p {}}}
	7 {if {$::flags & 16} {p configure -final 0}}
	8 {p configure -baseurl base$c}
	9 {p configure -defaultcommand [expr {[p cget -defaultcommand] eq "" ? "cb default" : ""}]}
	10 {p configure -buffertext [expr {![p cget -buffertext]}]}
	default {string length [join $args]}
    }
}
proc drive {data} {
    set ::n 0
    set ::stride [expr {($::flags >> 10) | 1}]
    expat p -buffertext [expr {($::flags >> 3) & 1}]
    foreach {opt kind} {
	-elementstartcommand start -elementendcommand end
	-characterdatacommand text -processinginstructioncommand pi
	-defaultcommand default -unparsedentitydeclcommand unparsed
	-notationdeclcommand notation -externalentitycommand external
    } {
	p configure $opt [list cb $kind]
    }
    set piece [lindex {0 1 2 3 7 16 64 1000} [expr {$::flags & 7}]]
    if {$::flags & 512} {
	set f [open $::file wb]
	puts -nonewline $f $data
	close $f
	catch {p parsefile $::file [expr {$piece == 0 ? 65536 : $piece}]}
    } elseif {$piece == 0} {
	catch {p parse $data}
    } else {
	catch {p configure -final 0}
	for {set i 0} {$i < [string length $data]} {incr i $piece} {
	    if {[info commands p] eq ""} break
	    catch {p parse [string range $data $i [expr {$i + $piece - 1}]]}
	}
	catch {p configure -final 1}
    }
    catch {p reset}
    catch {rename p {}}
}
)TCL";

Tcl_Interp *interp;
Tcl_Encoding utf8;

/*
 * Makes the interpreter once: the extension, the driver procedures.
 */
void
Setup()
{
    Tcl_FindExecutable(nullptr);
    interp = Tcl_CreateInterp();
    if (Ivraexpat_Init(interp) != TCL_OK
	    || Tcl_Eval(interp, DRIVER) != TCL_OK) {
	Tcl_Panic("fuzz_expat setup: %s", Tcl_GetStringResult(interp));
    }
    utf8 = Tcl_GetEncoding(interp, "utf-8");
    Tcl_SetVar2Ex(interp, "file", nullptr, Tcl_ObjPrintf("/tmp/fuzz_expat.%d.xml",
	    static_cast<int>(getpid())), 0);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (interp == nullptr) {
	Setup();
    }
    if (size < 2) {
	return 0;
    }
    int flags = bytes[0] | (bytes[1] << 8);
    const char *doc = reinterpret_cast<const char *>(bytes + 2);
    int len = static_cast<int>(size - 2);

    Tcl_Obj *data;
    if (flags & 256) {
	data = Tcl_NewByteArrayObj(bytes + 2, len);
    } else if (flags & 128) {
	Tcl_DString ds;
	Tcl_ExternalToUtfDString(utf8, doc, len, &ds);
	data = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
	Tcl_DStringFree(&ds);
    } else {
	data = Tcl_NewStringObj(doc, len);
    }
    Tcl_SetVar2Ex(interp, "flags", nullptr, Tcl_NewIntObj(flags), 0);
    Tcl_Obj *cmd[] = { Tcl_NewStringObj("drive", -1), data };
    for (Tcl_Obj *word : cmd) {
	Tcl_IncrRefCount(word);
    }
    if (Tcl_EvalObjv(interp, 2, cmd, TCL_EVAL_GLOBAL) != TCL_OK) {
	Tcl_Panic("fuzz_expat driver: %s", Tcl_GetStringResult(interp));
    }
    for (Tcl_Obj *word : cmd) {
	Tcl_DecrRefCount(word);
    }
    Tcl_ResetResult(interp);
    return 0;
}
