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
    mixin   "per-object mixin whose method calls next"
    imixin  "class mixin (instmixin) whose method calls next"
    filter  "per-object filter calling next"
    ifilter "class filter (instfilter) calling next"
    guard   "class filter with a guard that passes, calling next"
    filter2 "two class filters stacked, each calling next"
    ivar3   "method linking three instance variables, incrementing each"
    mymeth  "method calling another method of its object (my m0)"
    self    "method returning self"
    infocls "the object's class (o info class)"
    infometh "whether the object has method m0 (o info methods m0)"
    instances "the instances of a class (K info instances)"
    config  "setting a parameter (o configure -p v)"
    checkon "assertion-checked call (pre- and post-condition), checks on"
    checkoff "the same call with checks off"
}
# Operations whose TclOO counterpart compiles to bytecode: Ivra's target
# there is the floor (a plain procedure doing the same), not TclOO.
set bytecode {self infocls}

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
proc ::fl::m0next {} {::fl::m0}
proc ::fl::mymeth {} {::fl::m0}
proc ::fl::ivar3 {} {variable a; variable b; variable c; incr a; incr b; incr c}
namespace eval ::fl {variable a 0 b 0 c 0 p 0 name ::fl::o class ::fl::K}
namespace eval ::fl {variable methods {m0 m2}; variable inst {::fl::i1 ::fl::i2 ::fl::i3}}
proc ::fl::self {} {variable name; return $name}
proc ::fl::class {} {variable class; return $class}
proc ::fl::hasMethod {m} {variable methods; expr {$m in $methods}}
proc ::fl::instances {} {variable inst; return $inst}
proc ::fl::configure {opt v} {variable p; set p $v}
proc ::fl::checked {} {variable x; if {!($x >= 0)} {error pre}; if {!($x >= 0)} {error post}}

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
    ::iv::K instproc ivar3 {} {my instvar a b c; incr a; incr b; incr c}
    ::iv::o set a 0; ::iv::o set b 0; ::iv::o set c 0
    ::iv::K instproc mymeth {} {my m0}
    ::iv::K instproc s {} {self}
    ::iv::K create ::iv::i2
    ::iv::K create ::iv::i3
    # Mixins and filters, each on objects of their own.
    Class create ::iv::M
    ::iv::M instproc m0 {} {next}
    ::iv::K create ::iv::om
    ::iv::om mixin ::iv::M
    Class create ::iv::KM -superclass ::iv::K -instmixin ::iv::M
    ::iv::KM create ::iv::okm
    ::iv::K instproc f args {next}
    ::iv::K instproc g args {next}
    ::iv::K create ::iv::of
    ::iv::of filter f
    Class create ::iv::KF -superclass ::iv::K
    ::iv::KF instfilter f
    ::iv::KF create ::iv::okf
    Class create ::iv::KG -superclass ::iv::K
    ::iv::KG instfilter f
    ::iv::KG instfilterguard f {$::guardOn}
    set ::guardOn 1
    ::iv::KG create ::iv::okg
    Class create ::iv::KF2 -superclass ::iv::K
    ::iv::KF2 instfilter {f g}
    ::iv::KF2 create ::iv::okf2
    Class create ::iv::A -parameter {{p 0}}
    ::iv::A instproc m {} {;} {{[my set p] >= 0}} {{[my set p] >= 0}}
    ::iv::A create ::iv::aon
    ::iv::aon check {pre post}
    ::iv::A create ::iv::aoff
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
oo::define ::oo_K {
    variable a b c p
    constructor {} {set x 0; set a 0; set b 0; set c 0; set p 0}
    method ivar3 {} {incr a; incr b; incr c}
    method mymeth {} {my m0}
    method s {} {self}
    method f args {next {*}$args}
    method g args {next {*}$args}
    method fg args {if {!$::guardOn} {return [next {*}$args]}; next {*}$args}
    method configure {opt v} {set [string range $opt 1 end] $v}
    method checked {} {if {!($p >= 0)} {error pre}; if {!($p >= 0)} {error post}}
}
::oo_K create ::oo_i2
::oo_K create ::oo_i3
oo::class create ::oo_M {method m0 {} {next}}
::oo_K create ::oo_om
oo::objdefine ::oo_om mixin ::oo_M
oo::class create ::oo_KM {superclass ::oo_K; mixin ::oo_M}
::oo_KM create ::oo_okm
::oo_K create ::oo_of
oo::objdefine ::oo_of filter f
oo::class create ::oo_KF {superclass ::oo_K; filter f}
::oo_KF create ::oo_okf
oo::class create ::oo_KG {superclass ::oo_K; filter fg}
::oo_KG create ::oo_okg
oo::class create ::oo_KF2 {superclass ::oo_K; filter f g}
::oo_KF2 create ::oo_okf2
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
itcl::class ::it_K3 {
    variable a 0
    variable b 0
    variable c 0
    public variable p 0
    method m0 {} {}
    method ivar3 {} {incr a; incr b; incr c}
    method mymeth {} {m0}
    method s {} {return $this}
}
::it_K3 ::it_o3
::it_K3 ::it_i2
::it_K3 ::it_i3
foreach op {mixin imixin filter ifilter guard filter2} {
    set ::skip(itcl,$op) "itcl has no mixins or filters"
}
# Neither has assertions. With checks off the call is TclOO's plain call;
# TclOO's counterpart with checks on (the same tests written into the
# body, compiled with it) is shown but is not the same operation.
set ::skip(itcl,checkon) "itcl has no assertions"
set ::skip(itcl,checkoff) "itcl has no assertions"
set ::unshared(checkon) "TclOO has no assertions: its column tests the conditions in the body"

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
    floor,mixin   {::fl::m0next}
    floor,imixin  {::fl::m0next}
    floor,filter  {::fl::m0next}
    floor,ifilter {::fl::m0next}
    floor,guard   {if {$::guardOn} {::fl::m0next}}
    floor,filter2 {::fl::m0next}
    floor,ivar3   {::fl::ivar3}
    floor,mymeth  {::fl::mymeth}
    floor,self    {::fl::self}
    floor,infocls {::fl::class}
    floor,infometh {::fl::hasMethod m0}
    floor,instances {::fl::instances}
    floor,config  {::fl::configure -p 5}
    floor,checkon {::fl::checked}
    floor,checkoff {::fl::m0}
    ivra,mixin    {::iv::om m0}
    ivra,imixin   {::iv::okm m0}
    ivra,filter   {::iv::of m0}
    ivra,ifilter  {::iv::okf m0}
    ivra,guard    {::iv::okg m0}
    ivra,filter2  {::iv::okf2 m0}
    ivra,ivar3    {::iv::o ivar3}
    ivra,mymeth   {::iv::o mymeth}
    ivra,self     {::iv::o s}
    ivra,infocls  {::iv::o info class}
    ivra,infometh {::iv::o info methods m0}
    ivra,instances {::iv::K info instances}
    ivra,config   {::iv::aoff configure -p 5}
    ivra,checkon  {::iv::aon m}
    ivra,checkoff {::iv::aoff m}
    tcloo,mixin   {::oo_om m0}
    tcloo,imixin  {::oo_okm m0}
    tcloo,filter  {::oo_of m0}
    tcloo,ifilter {::oo_okf m0}
    tcloo,guard   {::oo_okg m0}
    tcloo,filter2 {::oo_okf2 m0}
    tcloo,ivar3   {::oo_o ivar3}
    tcloo,mymeth  {::oo_o mymeth}
    tcloo,self    {::oo_o s}
    tcloo,infocls {info object class ::oo_o}
    tcloo,infometh {expr {"m0" in [info object methods ::oo_o -all]}}
    tcloo,instances {info class instances ::oo_K}
    tcloo,config  {::oo_o configure -p 5}
    tcloo,checkon {::oo_o checked}
    tcloo,checkoff {::oo_o m0}
    itcl,ivar3    {::it_o3 ivar3}
    itcl,mymeth   {::it_o3 mymeth}
    itcl,self     {::it_o3 s}
    itcl,infocls  {::it_o3 info class}
    itcl,infometh {expr {"m0" in [::it_o3 info function]}}
    itcl,instances {itcl::find objects -class ::it_K3}
    itcl,config   {::it_o3 configure -p 5}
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
        foreach op $bytecode {puts [list bytecode $op]}
        foreach op [array names unshared] {puts [list unshared $op $unshared($op)]}
        foreach key [lsort [array names skip]] {puts [list skip $key $skip($key)]}
    }
}
