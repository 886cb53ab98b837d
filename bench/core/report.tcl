# report.tcl timeFile callgrindDir opsFile
#
# Combines the wall times (ns/op) and the callgrind dumps (one per measured
# region) into one table: cost per operation, each implementation as a ratio
# to the floor, and Ivra against TclOO with the geometric means.

lassign $argv timeFile cgDir opsFile
array set bytecode {}
array set unshared {}

set f [open $opsFile]
set ops {}
while {[gets $f line] >= 0} {
    if {[lindex $line 0] eq "skip"} {
        set skip([lindex $line 1]) [lindex $line 2]
    } elseif {[lindex $line 0] eq "bytecode"} {
        set bytecode([lindex $line 1]) 1
    } elseif {[lindex $line 0] eq "unshared"} {
        set unshared([lindex $line 1]) [lindex $line 2]
    } else {
        lappend ops {*}$line
    }
}
close $f

set f [open $timeFile]
while {[gets $f line] >= 0} {
    lassign $line impl op ns
    set wall($impl,$op) $ns
}
close $f

# Each dump names its region in the "desc: Trigger: Client Request:" line.
set n 1
foreach file [glob -nocomplain -directory $cgDir callgrind.out.*] {
    set fh [open $file]
    set label {}
    set total {}
    while {[gets $fh line] >= 0} {
        if {[regexp {^desc: Trigger: Client Request: (.*)$} $line -> label]} continue
        if {[regexp {^(?:summary|totals): (\d+)} $line -> total]} break
    }
    close $fh
    if {$label ne "" && $total ne ""} {set ir($label) $total}
}
set f [open $cgDir/n]
set n [string trim [read $f]]
close $f
if {[info exists ir(base)]} {
    foreach key [array names ir] {
        if {$key eq "base"} continue
        set instr($key) [expr {($ir($key) - $ir(base)) / double($n)}]
    }
}

proc cell {arr impl op} {
    upvar 1 $arr a
    if {![info exists a($impl,$op)] || ![info exists a(floor,$op)]} {return [format %10s -]}
    format "%6.0f %4.2fx" $a($impl,$op) [expr {$a($impl,$op) / $a(floor,$op)}]
}

# The ratio of Ivra to its target: TclOO, or the floor where TclOO's
# counterpart compiles to bytecode (marked "floor").
proc table {title arr unit} {
    upvar 1 $arr a
    global ops bytecode unshared
    puts "\n$title ($unit per operation; ratio to the floor)"
    puts [format "%-9s %12s %12s %12s %12s   %s" op floor ivra tcloo itcl \
            "ivra/target"]
    set logSum 0.0
    set count 0
    foreach {op desc} $ops {
        set line [format "%-9s" $op]
        foreach impl {floor ivra tcloo itcl} {
            append line [format " %12s" [cell a $impl $op]]
        }
        set target [expr {[info exists bytecode($op)] ? "floor" : "tcloo"}]
        if {[info exists unshared($op)]} {
            append line "   - (not shared)"
        } elseif {[info exists a(ivra,$op)] && [info exists a(tcloo,$op)]
                && [info exists a($target,$op)]} {
            set r [expr {$a(ivra,$op) / $a($target,$op)}]
            append line [format "   %.2f%s%s" $r \
                    [expr {$target eq "floor" ? " floor" : ""}] \
                    [expr {$r <= 1.0 ? "" : "  (above target)"}]]
            set logSum [expr {$logSum + log($r)}]
            incr count
        } else {
            append line "   -"
        }
        puts $line
    }
    if {$count} {
        set g [expr {exp($logSum / $count)}]
        puts [format "geometric mean ivra/target over %d shared ops: %.2f\
                (target <= 0.80)" $count $g]
        puts "target: TclOO, or the floor where TclOO compiles the\
                operation to bytecode ([lsort [array names bytecode]])"
    }
}

puts "Operations:"
foreach {op desc} $ops {puts [format "  %-9s %s" $op $desc]}
foreach key [lsort [array names skip]] {puts "  not measured: $key: $skip($key)"}
foreach key [lsort [array names unshared]] {puts "  not shared: $key: $unshared($key)"}
table "Wall time, minimum of repetitions" wall ns
if {[array size instr]} {
    table "Instructions (callgrind)" instr instructions
}
