# count.tcl FILE ?CHUNK? ?empty|buffer?: parses FILE with the expat command,
# counting elements and characters with the procedures of procs.tcl. Without
# CHUNK (or with 0) the whole document is read first and parsed from memory;
# with CHUNK the parser reads it itself with parsechannel, in pieces of that
# many bytes. FILE - is the standard input. With "empty" the callbacks are
# empty procedures, which shows the cost of the calls alone; with "buffer"
# adjacent text comes as one piece (-buffertext). Prints seconds elements
# characters peak-memory-kB.
package require ivra::xml::expat
source [file join [file dirname [info script]] procs.tcl]

# The peak resident size of this process, from the kernel.
proc peakKB {} {
    set f [open /proc/self/status]
    set status [read $f]
    close $f
    regexp {VmHWM:\s*(\d+)} $status -> kb
    return $kb
}

lassign $argv file chunk mode
if {$mode eq "empty"} {
    proc start {name attrs} {}
    proc text {data} {}
}
expat p -elementstartcommand start -elementendcommand end \
    -characterdatacommand text -buffertext [expr {$mode eq "buffer"}]
set f [expr {$file eq "-" ? "stdin" : [open $file]}]
fconfigure $f -translation binary
if {$chunk in {"" 0}} {
    set data [read $f]
    set t0 [clock microseconds]
    p parse $data
    set t1 [clock microseconds]
} else {
    set t0 [clock microseconds]
    p parsechannel $f $chunk
    set t1 [clock microseconds]
}
close $f
puts [format "%.6f %d %d %d" [expr {($t1 - $t0) / 1e6}] $elements $chars [peakKB]]
