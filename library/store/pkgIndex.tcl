# Package index of ivra::store, the base of Ivra's storage classes.
package ifneeded ivra::store 1.0 [list source [file join $dir store.tcl]]
