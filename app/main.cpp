// Mirvo Wallet: a desktop shell around the wallet page served on loopback.
#include "app/startup.hpp"

int main(int argc, char** argv) { mirvo::run_shell(argc, argv, mirvo::build_manifest); }
