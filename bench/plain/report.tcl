# report.tcl n withoutDir withDir
#
# Instructions per call of each plain procedure without and with the object
# system loaded, from the callgrind dumps of plain.tcl (one directory per
# run), the loop's own cost taken off. A case that costs more than 2% over
# its run without the package is marked.

lassign $argv n withoutDir withDir
source [file join [file dirname [info script]] cases.tcl]

# Instructions per call for each label of one run.
proc perCall {dir n} {
    foreach file [glob -directory $dir callgrind.out.*] {
        set fh [open $file]
        set label {}
        while {[gets $fh line] >= 0} {
            regexp {^desc: Trigger: Client Request: (.*)$} $line -> label
            if {[regexp {^(?:summary|totals): (\d+)} $line -> total]} break
        }
        close $fh
        if {$label ne ""} {dict set ir $label $total}
    }
    dict for {label total} $ir {
        dict set r $label [expr {($total - [dict get $ir base]) / double($n)}]
    }
    return $r
}

set without [perCall $withoutDir $n]
set with [perCall $withDir $n]
puts [format "%-10s %10s %10s %7s   %s" case without with ratio what]
foreach {label call what} $cases {
    set a [dict get $without $label]
    set b [dict get $with $label]
    set ratio [expr {$b / $a}]
    set mark [expr {$ratio > 1.02 ? "  OVER 2%" : ""}]
    puts [format "%-10s %10.0f %10.0f %7.4f   %s%s" $label $a $b $ratio $what $mark]
}
puts "(instructions per call under callgrind, the loop's own cost taken off)"
