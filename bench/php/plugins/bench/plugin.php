<?php
// The benchmark's PHP service: "echo" answers its parameters, "empty" answers nothing.
declare(strict_types=1);

$manager->register(new class extends Vorn\Platform\Plugin\Service {
    public function reference(): string { return 'BenchPhp'; }
    public function operations(): array { return ['echo', 'empty']; }
    public function echo(mixed $params): mixed { return $params; }
    public function empty(mixed $params): mixed { return null; }
});
