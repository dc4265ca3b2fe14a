// Keeps the library target buildable until its first module lands.
