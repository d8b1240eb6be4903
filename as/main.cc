// Placeholder until the assembler driver lands.
int main()
{
    return 1;
}
