# run.tcl BUILD COUNT ?FIRST? ?OUTDIR? ?JOBS?
#
# Generates the scripts of seeds FIRST .. FIRST+COUNT-1 and runs each in its
# own sanitized tclsh against the sanitizer build BUILD, JOBS at a time.
# A failing script is kept in OUTDIR as seed-N.tcl beside seed-N.txt, which
# holds its verdict and the full output. Prints one line per failure and
# the totals (earlier results in OUTDIR go first); exits 1 when any script failed. A script that runs out of
# time is kept and listed too but does not fail the run: random method
# bodies may well call each other without end.

set here [file dirname [file normalize [info script]]]
source [file join $here judge.tcl]

lassign $argv build count first outdir jobs
if {$build eq "" || ![string is integer -strict $count]} {
    puts stderr "usage: run.tcl BUILD COUNT ?FIRST? ?OUTDIR? ?JOBS?"
    exit 2
}
if {$first eq ""} {set first 1}
if {$outdir eq ""} {set outdir [file join $build fuzz-scripts]}
if {$jobs eq ""} {set jobs 4}
judge::setup $build
file mkdir $outdir
file delete {*}[glob -nocomplain -directory $outdir seed-*]
set work [file join $outdir work]
file mkdir $work

set next $first
set last [expr {$first + $count - 1}]
set running 0
set failures 0
set timeouts 0
set done 0

# Start --
#	Starts the script of the next seed, if any is left.
proc Start {} {
    global next last running work here
    if {$next > $last} {
	return
    }
    set seed $next
    incr next
    set script [file join $work seed-$seed.tcl]
    exec [info nameofexecutable] [file join $here generate.tcl] $seed > $script
    set chan [open |[concat [judge::command $script] [list 2>@1]] r]
    fconfigure $chan -translation binary
    fileevent $chan readable [list Collect $chan $seed $script ""]
    incr running
}

# Collect --
#	Gathers a run's output; at its end judges it and starts the next one.
proc Collect {chan seed script output} {
    global running failures timeouts done outdir
    append output [read $chan]
    if {![eof $chan]} {
	fileevent $chan readable [list Collect $chan $seed $script $output]
	return
    }
    fconfigure $chan -blocking 1
    set failed [catch {close $chan} msg opts]
    set verdict [judge::outcome $failed $opts $output]
    incr done
    incr running -1
    if {$verdict ne ""} {
	if {$verdict eq "time limit exceeded"} {
	    incr timeouts
	} else {
	    incr failures
	}
	file rename -force $script [file join $outdir seed-$seed.tcl]
	set f [open [file join $outdir seed-$seed.txt] w]
	puts $f $verdict\n$output
	close $f
	puts "seed $seed: $verdict"
    } else {
	file delete $script
    }
    Start
    if {$running == 0} {
	set ::finished 1
    }
}

for {set i 0} {$i < $jobs} {incr i} {
    Start
}
if {$running > 0} {
    vwait finished
}
file delete $work
if {$failures + $timeouts > 0} {
    puts "failing scripts kept in $outdir; shrink one with ./dev fuzz shrink FILE"
}
if {$timeouts > 0} {
    puts "$timeouts ran out of time (not counted as failed)"
}
puts "scripts: [expr {$done - $failures}] passed, $failures failed"
exit [expr {$failures > 0}]
