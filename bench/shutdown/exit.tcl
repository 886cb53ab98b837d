# exit.tcl OUTDIR
#
# Counts, under callgrind, the instructions of the shutdown of a process
# that leaves N objects behind: a flat set of objects, and a chain of child
# objects ::o::c::c::... N deep, each with a destroy method of its class.
# The peer is plain Tcl deleting a chain of N nested namespaces, each with
# a procedure and a variable. For each shape it prints the instructions
# per object and how that figure grows when N doubles: about 1 is linear.
# Instruction counts, since wall times on a shared machine vary too much.

lassign $argv outdir
file mkdir $outdir

set child [file join $outdir child.tcl]
set f [open $child w]
puts $f {
    lassign $argv shape n
    if {$shape eq "tcl"} {
        set ns ::p
        namespace eval $ns {variable v 1}
        for {set i 1} {$i < $n} {incr i} {
            set ns [namespace eval $ns {namespace eval c {variable v 1; namespace current}}]
            proc ${ns}::m {} {}
        }
        namespace delete ::p
        exit
    }
    package require Ivra
    namespace import ::ivra::*
    Class create K
    K instproc destroy args {next}
    if {$shape eq "flat"} {
        for {set i 0} {$i < $n} {incr i} {K create o$i}
    } else {
        set o [K create ::o]
        for {set i 1} {$i < $n} {incr i} {set o [K create ${o}::c]}
    }
    exit
}
close $f

# instructions shape n --
#	The instructions spent in the measured function of one run.
proc instructions {shape n} {
    global child outdir
    set fn [expr {$shape eq "tcl" ? "Tcl_DeleteNamespace" : "IvraShutdown*"}]
    set log [file join $outdir valgrind.log]
    exec valgrind --tool=callgrind --toggle-collect=$fn \
        --callgrind-out-file=[file join $outdir callgrind.out] \
        [info nameofexecutable] $child $shape $n 2> $log
    set f [open $log]
    set text [read $f]
    close $f
    if {![regexp {Collected : (\d+)} $text -> ir]} {
        error "no instruction count in $log"
    }
    return $ir
}

puts [format "%-34s %6s %14s %10s" shape N "instr/object" "x per 2N"]
foreach {shape label} {
    flat  "Ivra exit, flat objects"
    chain "Ivra exit, chain of child objects"
    tcl   "Tcl namespace delete, chain"
} {
    set previous {}
    foreach n {250 500 1000} {
        set per [expr {double([instructions $shape $n]) / $n}]
        set growth [expr {$previous eq "" ? "" : [format %.2f [expr {$per / $previous}]]}]
        puts [format "%-34s %6d %14.0f %10s" $label $n $per $growth]
        set previous $per
    }
}
