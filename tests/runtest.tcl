# runtest.tcl file.test ?tcltest options?
#
# Runs one tcltest file and exits non-zero when any of its tests failed or the
# file itself could not be run, so that each file is one CTest test.

package require tcltest 2

set ::ivraTestFile [file normalize [lindex $argv 0]]
set ::ivraTestFailed 0

# Count failures before tcltest resets its counters in cleanupTests.
rename ::tcltest::cleanupTests ::tcltest::CleanupTestsAndReport
proc ::tcltest::cleanupTests {args} {
    incr ::ivraTestFailed $::tcltest::numTests(Failed)
    set ::ivraTestCleanedUp 1
    uplevel 1 [list ::tcltest::CleanupTestsAndReport {*}$args]
}

::tcltest::configure -testdir [file dirname $::ivraTestFile] \
    -singleproc 1 {*}[lrange $argv 1 end]

if {[catch {uplevel #0 [list source $::ivraTestFile]} msg opts]} {
    puts stderr "error while running [file tail $::ivraTestFile]: $msg"
    puts stderr [dict get $opts -errorinfo]
    exit 2
}
if {![info exists ::ivraTestCleanedUp]} {
    ::tcltest::cleanupTests
}
exit [expr {$::ivraTestFailed > 0}]
