// A third stage that ends at once, so that a run measures the launcher and not
// the stage.
int main()
{
    return 0;
}
