# Package index of the Ivra core library.
if {![package vsatisfies [package provide Tcl] 8.6]} {return}
package ifneeded Ivra 1.0 [list load [file join $dir libivra1.0.so] Ivra]
