// Forced into every image-side translation unit. Everything, declarations of things defined
// elsewhere included, has hidden visibility, so the compiler reaches data and functions
// relative to the program counter and asks for no global-offset-table slot of its own.
#pragma GCC visibility push(hidden)
