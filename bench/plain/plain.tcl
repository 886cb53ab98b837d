# plain.tcl helperLib with|without n
#
# Plain Tcl procedures, none of them touching an object, each called n times
# in a loop through ivrabench::measure: under callgrind every loop leaves a
# dump of its instruction counts. "with" loads the object system first, as
# a program that also uses it would; "without" does not.

lassign $argv helper mode n
load $helper Ivrabench
if {$mode eq "with"} {
    package require Ivra
}

proc empty {} {}
proc inc {name} {upvar 1 $name v; incr v}
proc lev {} {info level}
proc up {} {uplevel 1 {set y 1}}
proc body {} {info body body}
proc spare {} {}
proc ren {} {rename ::spare ::spare2; rename ::spare2 ::spare}
proc del {} {proc ::gone {} {}; rename ::gone {}}
namespace eval ::nsb {variable a 0}
proc ns {} {
    namespace eval ::nsb {incr a}
    list [namespace current] [namespace which set] [namespace tail ::a::b] \
        [namespace qualifiers ::a::b] [namespace exists ::nsb]
}

source [file join [file dirname [info script]] cases.tcl]

proc loop_base {n} {set x 0; for {set i 0} {$i < $n} {incr i} {}}
foreach {label call what} $cases {
    proc loop_$label {n} "set x 0; for {set i 0} {\$i < \$n} {incr i} {$call}"
}

# Compile everything once, then measure the empty loop and each case.
loop_base 2
foreach {label call what} $cases {loop_$label 2}
ivrabench::measure base [list loop_base $n]
foreach {label call what} $cases {
    ivrabench::measure $label [list loop_$label $n]
}
