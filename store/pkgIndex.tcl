# Package index of the storage class Storage=Sdbm. load starts a library
# once per interpreter: after "package forget" the class loaded before is
# provided again.
if {![package vsatisfies [package provide Tcl] 8.6]} {return}
package ifneeded ivra::store::sdbm 1.0 "[list load [file join $dir libivrasdbm1.0.so] Ivrasdbm]
    if {\[package provide ivra::store::sdbm\] eq {}} {package provide ivra::store::sdbm 1.0}"
