// Empty: the shared objects built with it exist only to prove, at link time, that a layer of
// the updater resolves every symbol from the layers below it.
