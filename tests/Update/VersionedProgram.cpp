// A program that carries only a product version note, for the update package tests.
int main() { return 0; }
