# Package index of the storage class Storage=Sdbm.
package ifneeded ivra::store::sdbm 1.0 [list load [file join $dir libivrasdbm1.0.so] Ivrasdbm]
