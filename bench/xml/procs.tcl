# procs.tcl: the counting callbacks of the XML benchmark, shared by the expat
# command (count.tcl) and the C floor (evalfloor.c), so that both call the
# same procedures.

proc start {name attrs} {
    incr ::elements
}
proc end {name} {}
proc text {data} {
    incr ::chars [string length $data]
}
set elements 0
set chars 0
