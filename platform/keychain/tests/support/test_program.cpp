// A program that only needs to exist and be signed: the keychain tests build access lists from
// its copies.
int main()
{
    return 0;
}
