<?php
// The boot benchmark's PHP service: "hold" answers after 200 ms, so that four calls at once keep
// four workers of the pool busy.
declare(strict_types=1);

$manager->register(new class extends Vorn\Platform\Plugin\Service {
    public function reference(): string { return 'BootPhp'; }
    public function operations(): array { return ['hold']; }
    public function hold(mixed $params): mixed { usleep(200000); return null; }
});
