# Package index of the storage class Storage=Sdbm.
if {![package vsatisfies [package provide Tcl] 8.6]} {return}
package ifneeded ivra::store::sdbm 1.0 [list load [file join $dir libivrasdbm1.0.so] Ivrasdbm]
