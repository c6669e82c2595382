// The smallest program that carries Setup's resources: the resource test reads them
// from this file as a data file, so the test itself needs no elevation to run.
int main() { return 0; }
