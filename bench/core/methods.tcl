# methods.tcl mode helperLib
#
# The method-call benchmark of the core: the same operations done with plain
# procedures and namespace variables (the floor), with Ivra, with TclOO and
# with itcl 4, all in this one process. mode "time" prints the minimum wall
# time per operation over several repetitions; mode "count" runs every
# operation once through ivrabench::measure, which under callgrind dumps the
# instruction counts of each region (the run script reads the dumps).

lassign $argv mode helper
# Operations known to fail hard in this build (found by the run script's
# probes) are left out: {impl,op reason} pairs.
array set skip [expr {[info exists env(IVRA_BENCH_SKIP)] ? $env(IVRA_BENCH_SKIP) : {}}]
load $helper Ivrabench
package require Ivra
package require TclOO
package require itcl

set impls {floor ivra tcloo itcl}
set ops {
    ccall   "compiled-method call (floor: a plain Tcl command in C; TclOO, itcl: method m0)"
    call0   "instance method call, no arguments"
    call2   "instance method call, two arguments"
    objcall "per-object method call"
    ivar    "method reading and incrementing an instance variable"
    next3   "next chain through three classes"
    create  "object create + destroy"
    param   "create with one parameter option + accessor read"
}

# --- the floor: procedures and namespace variables ----------------------
namespace eval ::fl { variable x 0 }
proc ::fl::m0 {} {}
proc ::fl::m2 {a b} {}
proc ::fl::pm {} {}
proc ::fl::ivar {} {variable x; incr x}
proc ::fl::c3 {} {}
proc ::fl::c2 {} {::fl::c3}
proc ::fl::c1 {} {::fl::c2}
proc ::fl::new {} {namespace eval ::fl::o {variable x 0}}
proc ::fl::newParam {v} {namespace eval ::fl::p [list variable x $v]}
proc ::fl::getX {} {set ::fl::p::x}

# --- Ivra ----------------------------------------------------------------
# Method bodies run in their caller's namespace: the usual global import.
# (A method with both an empty argument list and an empty body would be a
# deletion, so the empty methods have the body ";".)
namespace import ::ivra::*
namespace eval ::iv {
    Class create ::iv::K
    ::iv::K instproc m0 {} {;}
    ::iv::K instproc m2 {a b} {}
    ::iv::K instproc ivar {} {my instvar x; incr x}
    ::iv::K create ::iv::o
    ::iv::o set x 0
    ::iv::o proc pm {} {;}
    Class create ::iv::N3
    Class create ::iv::N2 -superclass ::iv::N3
    Class create ::iv::N1 -superclass ::iv::N2
    ::iv::N3 instproc m {} {;}
    ::iv::N2 instproc m {} {next}
    ::iv::N1 instproc m {} {next}
    ::iv::N1 create ::iv::n
    if {[catch {
        Class create ::iv::P -parameter {{x 0}}
    }]} {
        set ::skip(ivra,param) "parameter options not available"
    }
}

# --- TclOO -----------------------------------------------------------------
oo::class create ::oo_K {
    variable x
    constructor {} {set x 0}
    method m0 {} {}
    method m2 {a b} {}
    method ivar {} {incr x}
}
::oo_K create ::oo_o
oo::objdefine ::oo_o method pm {} {}
oo::class create ::oo_N3 {method m {} {}}
oo::class create ::oo_N2 {superclass ::oo_N3; method m {} {next}}
oo::class create ::oo_N1 {superclass ::oo_N2; method m {} {next}}
::oo_N1 create ::oo_n
oo::class create ::oo_P {
    variable x
    constructor {args} {set x 0; if {[dict exists $args -x]} {set x [dict get $args -x]}}
    method x {} {return $x}
}

# --- itcl 4 ----------------------------------------------------------------
itcl::class ::it_K {
    variable x 0
    method m0 {} {}
    method m2 {a b} {}
    method ivar {} {incr x}
}
::it_K ::it_o
set ::skip(itcl,objcall) "itcl has no per-object methods"
itcl::class ::it_N3 {method m {} {}}
itcl::class ::it_N2 {inherit ::it_N3; method m {} {chain}}
itcl::class ::it_N1 {inherit ::it_N2; method m {} {chain}}
::it_N1 ::it_n
itcl::class ::it_P {public variable x 0}

# --- the operations ----------------------------------------------------------
array set body {
    floor,ccall   {ivrabench::nop}
    ivra,ccall    {::iv::o noinit}
    tcloo,ccall   {::oo_o m0}
    itcl,ccall    {::it_o m0}
    floor,call0   {::fl::m0}
    floor,call2   {::fl::m2 a b}
    floor,objcall {::fl::pm}
    floor,ivar    {::fl::ivar}
    floor,next3   {::fl::c1}
    floor,create  {::fl::new; namespace delete ::fl::o}
    floor,param   {::fl::newParam 5; ::fl::getX; namespace delete ::fl::p}
    ivra,call0    {::iv::o m0}
    ivra,call2    {::iv::o m2 a b}
    ivra,objcall  {::iv::o pm}
    ivra,ivar     {::iv::o ivar}
    ivra,next3    {::iv::n m}
    ivra,create   {::iv::K create ::iv::t; ::iv::t destroy}
    ivra,param    {::iv::P create ::iv::p -x 5; ::iv::p x; ::iv::p destroy}
    tcloo,call0   {::oo_o m0}
    tcloo,call2   {::oo_o m2 a b}
    tcloo,objcall {::oo_o pm}
    tcloo,ivar    {::oo_o ivar}
    tcloo,next3   {::oo_n m}
    tcloo,create  {::oo_K create ::oo_t; ::oo_t destroy}
    tcloo,param   {::oo_P create ::oo_p -x 5; ::oo_p x; ::oo_p destroy}
    itcl,call0    {::it_o m0}
    itcl,call2    {::it_o m2 a b}
    itcl,objcall  {}
    itcl,ivar     {::it_o ivar}
    itcl,next3    {::it_n m}
    itcl,create   {::it_K ::it_t; itcl::delete object ::it_t}
    itcl,param    {::it_P ::it_p -x 5; ::it_p cget -x; itcl::delete object ::it_p}
}

# One loop procedure per operation; the empty loop is the baseline.
proc makeLoop {name script} {
    proc $name {n} "for {set i 0} {\$i < \$n} {incr i} {$script}"
}
makeLoop loop_base {}
foreach impl $impls {
    foreach {op -} $ops {
        if {[info exists skip($impl,$op)]} continue
        if {[catch {
            makeLoop loop_$impl,$op $body($impl,$op)
            if {$mode ne "probe"} {loop_$impl,$op 10}
        } msg]} {
            set skip($impl,$op) "fails: $msg"
        }
    }
}

if {$mode eq "probe"} {
    # Run one operation a few times; a crash shows in the exit status.
    set label [lindex $argv 2]
    if {[info exists skip($label)]} {exit 1}
    loop_$label 10
    exit 0
}

proc measure {label n} {
    ivrabench::measure $label [list loop_$label $n]
}

switch -- $mode {
    time {
        # Minimum over repetitions; the empty loop's minimum is subtracted.
        set n 20000
        set reps 15
        proc best {label n reps} {
            set min Inf
            for {set r 0} {$r < $reps} {incr r} {
                set t [measure $label $n]
                if {$t < $min} {set min $t}
            }
            return $min
        }
        set base [best base $n $reps]
        foreach impl $impls {
            foreach {op -} $ops {
                if {[info exists skip($impl,$op)]} continue
                set t [best $impl,$op $n $reps]
                puts [format "%s %s %.1f" $impl $op [expr {($t - $base) / double($n)}]]
            }
        }
    }
    count {
        # IVRA_BENCH_ONLY (a list of impl,op labels) restricts the count to
        # those regions, for profiling one operation with callgrind.
        set only [expr {[info exists env(IVRA_BENCH_ONLY)] ? $env(IVRA_BENCH_ONLY) : {}}]
        set n 2000
        puts "n $n"
        measure base $n
        foreach impl $impls {
            foreach {op -} $ops {
                if {[info exists skip($impl,$op)]} continue
                if {[llength $only] && "$impl,$op" ni $only} continue
                measure $impl,$op $n
            }
        }
    }
    ops {
        foreach {op desc} $ops {puts [list $op $desc]}
        foreach key [lsort [array names skip]] {puts [list skip $key $skip($key)]}
    }
}
