<?php
// The sample PHP plug-in: the worker loads this file with $manager, the PHP service manager.
declare(strict_types=1);

require_once __DIR__ . '/GreeterService.php';

$manager->register(new Sample\GreeterService());
