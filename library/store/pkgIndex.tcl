# Package index of ivra::store, the base of Ivra's storage classes.
if {![package vsatisfies [package provide Tcl] 8.6]} {return}
package ifneeded ivra::store 1.0 [list source [file join $dir store.tcl]]
