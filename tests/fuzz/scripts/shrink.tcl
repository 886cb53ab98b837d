# shrink.tcl BUILD SCRIPT ?OUT?
#
# Shrinks a failing script to the few lines that still fail the same way
# (the same sanitizer report in the same function of the core), running
# each candidate in its own sanitized tclsh against the build BUILD.
# Drops whole commands first, then lines inside the bodies of the
# commands that are left, until no single removal keeps the fault. Writes
# the result to OUT (default SCRIPT with .min.tcl) and prints it.

set here [file dirname [file normalize [info script]]]
source [file join $here judge.tcl]

lassign $argv build script out
if {$build eq "" || $script eq ""} {
    puts stderr "usage: shrink.tcl BUILD SCRIPT ?OUT?"
    exit 2
}
if {$out eq ""} {
    set out [file rootname $script].min.tcl
}
judge::setup $build
set trial [file rootname [file normalize $out]].trial.tcl

# Commands --
#	Splits a script into its complete commands, each with its newline.
proc Commands {text} {
    set commands {}
    set command ""
    foreach line [split [string trimright $text \n] \n] {
	append command $line \n
	if {[info complete $command]} {
	    lappend commands $command
	    set command ""
	}
    }
    return $commands
}

# Fails --
#	Whether a candidate script still fails with the fault being shrunk.
proc Fails {text} {
    global trial signature runs
    if {![info complete $text]} {
	return 0
    }
    set f [open $trial w]
    puts -nonewline $f $text
    close $f
    incr runs
    lassign [judge::run $trial] verdict output
    expr {$verdict ne "" && [judge::signature $verdict $output] eq $signature}
}

# Reduce --
#	Removes parts of a list while the script made of them by the command
#	prefix still fails: chunks halving in size down to single parts.
proc Reduce {parts make} {
    set size [expr {max(1, [llength $parts] / 2)}]
    while 1 {
	set i 0
	set removed 0
	while {$i < [llength $parts]} {
	    set candidate [lreplace $parts $i [expr {$i + $size - 1}]]
	    if {[Fails [{*}$make $candidate]]} {
		set parts $candidate
		set removed 1
	    } else {
		incr i $size
	    }
	}
	if {$size == 1 && !$removed} {
	    return $parts
	}
	set size [expr {max(1, $size / 2)}]
    }
}

# Whole, InBody --
#	Script makers for Reduce: from the commands, and from the inner lines
#	of command number n between its first and last line.
proc Whole {commands} {
    join $commands ""
}
proc InBody {n inner} {
    global commands
    set lines [split [string trimright [lindex $commands $n] \n] \n]
    set cmd [join [list [lindex $lines 0] {*}$inner [lindex $lines end]] \n]
    Whole [lreplace $commands $n $n $cmd\n]
}

set f [open $script]
set text [read $f]
close $f
set runs 0
lassign [judge::run $script] verdict output
if {$verdict eq ""} {
    puts stderr "$script does not fail"
    exit 1
}
set signature [judge::signature $verdict $output]
puts "shrinking: $signature"

set commands [Commands $text]
while 1 {
    set before [Whole $commands]
    set commands [Reduce $commands Whole]
    for {set n 0} {$n < [llength $commands]} {incr n} {
	set lines [split [string trimright [lindex $commands $n] \n] \n]
	if {[llength $lines] > 2} {
	    set inner [Reduce [lrange $lines 1 end-1] [list InBody $n]]
	    set commands [Commands [InBody $n $inner]]
	}
    }
    if {[Whole $commands] eq $before} {
	break
    }
}
file delete $trial
set f [open $out w]
puts -nonewline $f [Whole $commands]
close $f
puts "[llength $commands] commands after $runs runs, in $out:"
puts -nonewline [Whole $commands]
