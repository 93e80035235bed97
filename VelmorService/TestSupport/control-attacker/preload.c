// A library of a user's own, loaded into the client with LD_PRELOAD: its mere mapping is what the
// service must see.
__attribute__((constructor)) static void loaded(void) {}
